// The command line's --update and --update --wait (cli::RunUpdate) on the virtual bus with the
// simulated device, in this process: what it prints and the status it ends with when access to
// the updater's node comes late, when a device cannot be opened, when the update is refused at
// the press, and when one unit of a --wait run fails, hangs, is refused access or is in use.
#include "app/programs/cli.h"
#include "hid/hid_controller.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <gtest/gtest.h>

#include "hid/hid_bus.h"
#include "hid/virtual_bus.h"
#include "images/images.h"
#include "sim/sim_device.h"
#include "tests/common/event_loop.h"
#include "tests/common/cli_run.h"
#include "tests/common/update_fixtures.h"
#include "tests/common/workflow_helpers.h"

namespace varnel::testing {
namespace {

namespace cli = app::cli;

// A firmware image whose first line is no HEX record: it does not load, and the engine says so
// with an error message.
const char* const kBadLineHex[] = {"not a record", ":00000001FF"};
const images::ImageTables& BadLineTables() {
  static const images::ImageTables tables{std::span<const char* const>(kBadLineHex),
                                          SmallTables().dspProgramWords, true};
  return tables;
}

class CliUpdateTest : public ::testing::Test {
 protected:
  CliUpdateTest() {
    setup.bus = &bus;
    setup.tables = &SmallTables();
    setup.allowSyntheticPayloads = true;  // the devices are simulated
    setup.out = &out;
    setup.noDeviceMs = 1000;
    setup.onLine = [this](const std::string& line) {
      lines.push_back(line);
      if (onLine) onLine(line);
    };
  }
  ~CliUpdateTest() override { units.clear(); }  // before the bus

  // A simulated unit, plugged in (run mode, or its updater).
  sim::SimDevice& Plug(bool inUpdater = false) {
    sim::SimConfig config;
    config.startInUpdater = inUpdater;
    units.push_back(std::make_unique<sim::SimDevice>(bus, config));
    units.back()->PlugIn();
    return *units.back();
  }

  // RunUpdate; with --wait, interrupted twice (the second aborts an update under way) if the test
  // has not stopped it after `giveUpMs`.
  int Run(bool wait, int giveUpMs = 60000) {
    setup.wait = wait;
    return RunUpdateAtMost(setup, wait ? giveUpMs : 0, &gaveUp);
  }

  std::string Output() const { return out.str(); }
  bool HasLine(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
    return testing::LinesStartingWith(lines, prefix);
  }

  hid::VirtualBus bus;
  std::vector<std::unique_ptr<sim::SimDevice>> units;
  cli::UpdateSetup setup;
  std::ostringstream out;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> onLine;
  bool gaveUp = false;
  QObject context;  // the test's own timers go with it
};

// udev grants access to the updater's fresh node more than 3 s after it appeared (past the
// engine's grace for access): the update waits for its unit within the unit's own limit and
// completes, status 0; nothing tells the user to install a rule that is installed.
TEST_F(CliUpdateTest, AccessToTheUpdatersNodeGrantedLateIsWaitedFor) {
  sim::SimDevice& device = Plug();
  const std::string runNode = device.Path();
  bool refused = false;
  bool granted = false;
  // Every open is refused from the moment the unit leaves for its reset into the updater, for
  // a second longer than the grace.
  QTimer watch(&context);
  watch.setTimerType(Qt::PreciseTimer);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (refused || device.GetCounters().departures == 0) return;
    refused = true;
    bus.SetOpenError(EACCES);
    QTimer::singleShot(static_cast<int>(hid::HidController::kAccessGrace.count()) + 1000,
                       &context, [&] {
                         granted = true;
                         bus.SetOpenError(0);
                       });
  });
  watch.start(1);

  const int code = Run(false);
  watch.stop();
  EXPECT_TRUE(refused);
  EXPECT_TRUE(granted);
  EXPECT_EQ(code, cli::kExitOk) << Output();
  EXPECT_EQ(lines.back(), "result: " + runNode + ": ok") << Output();
  EXPECT_TRUE(HasLine("information:  Program OK !! ")) << Output();
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("permission denied"), std::string::npos) << line;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(device, SmallTables()));
  // Not left in its updater: the new firmware runs.
  EXPECT_TRUE(RunUntil([&] { return device.CurrentMode() == sim::Mode::Run; }, 5000));
}

// A Varnel device is attached but cannot be opened for another reason than access or another
// program (a node that answers no HID request, an I/O error): --update says which device and
// why, status 1; it is no "no device".
class CliOpenErrorTest : public CliUpdateTest, public ::testing::WithParamInterface<int> {};

TEST_P(CliOpenErrorTest, NamesTheDeviceAndTheError) {
  const int error = GetParam();
  bus.SetOpenError(error);
  sim::SimDevice& device = Plug();
  const std::string node = device.Path();
  EXPECT_EQ(Run(false), cli::kExitFailed) << Output();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "result: " + node + ": failed (cannot open it: " + hid::SystemErrorText(error) + ")")
      << Output();
  EXPECT_FALSE(HasLine("result: failed (no Varnel device attached)")) << Output();
  EXPECT_EQ(device.GetCounters().reports, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cli, CliOpenErrorTest, ::testing::Values(ENOTTY, EIO),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return std::string(p.param == ENOTTY ? "ENOTTY" : "EIO");
                         });

// An update refused at the press, before anything is sent: status 5 only when this build's
// payloads are refused; a firmware image that does not load (an error message, or the loader's
// plain checksum message) is a failure, status 1, that ends at once. --update --wait ends the
// same way: no unit can be updated with this build.
struct RefusalCase {
  const char* name;
  const images::ImageTables* tables;
  bool allowSynthetic;
  int status;
  const char* message;  // how the line of the engine's message begins
  const char* reason;   // the result's reason, naming the device (null: the payloads' own line)
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class CliRefusalTest : public CliUpdateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CliRefusalTest, StatusAndResultAtOnce) {
  const RefusalCase& c = GetParam();
  setup.tables = c.tables;
  setup.allowSyntheticPayloads = c.allowSynthetic;
  // Far longer than a refusal takes: a run that waits for it has missed the refusal.
  setup.updateLimitMs = 20000;
  sim::SimDevice& device = Plug();
  const std::string node = device.Path();
  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "--update --wait" : "--update");
    lines.clear();
    QElapsedTimer took;
    took.start();
    EXPECT_EQ(Run(wait), c.status) << Output();
    EXPECT_LT(took.elapsed(), 10000) << Output();
    EXPECT_FALSE(gaveUp) << "--wait went on after the refusal: " << Output();
    EXPECT_EQ(LinesStartingWith(c.message).size(), 1u) << Output();
    ASSERT_FALSE(lines.empty());
    if (c.reason == nullptr) {
      EXPECT_EQ(lines.back(),
                "result: failed (the built-in payloads are refused; nothing was sent to a device)")
          << Output();
    } else {
      EXPECT_EQ(lines.back(), std::string("result: ") + (wait ? "device 1 " : "") + node +
                                  ": failed (" + c.reason + ")")
          << Output();
    }
  }
  const sim::Counters counters = device.GetCounters();
  EXPECT_EQ(counters.reports, 0u);
  EXPECT_EQ(counters.departures, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliRefusalTest,
    ::testing::Values(
        RefusalCase{"PayloadsRefused", &SmallTables(), false, cli::kExitRefused,
                    "error: This build carries test payloads and cannot program a real device.",
                    nullptr},
        RefusalCase{"ImageDoesNotLoad", &BadLineTables(), true, cli::kExitFailed,
                    "error: Firmware Image Error !!", "Firmware Image Error !!"},
        RefusalCase{"ImageChecksum", &BadChecksumTables(), true, cli::kExitFailed,
                    "message: Check sum error!", "Check sum error!"}),
    [](const ::testing::TestParamInfo<RefusalCase>& p) { return std::string(p.param.name); });

// --update --wait on a line of units: the first one fails in a way of its own, and that is its
// result line; the loop goes on, the next unit (plugged in once the first has gone) is updated,
// and an interrupt then stops the run with its summary and status 1.
enum class Trouble { Hangs, AccessDenied, InUse, CannotBeOpened };

struct WaitCase {
  const char* name;
  Trouble trouble;
  const char* firstResult;   // after "result: " and the first unit's node, or its device number
  const char* secondResult;  // the same for the second unit
  const char* summary;
};

void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class CliWaitTest : public CliUpdateTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(CliWaitTest, GoesOnWithTheNextUnit) {
  const WaitCase& c = GetParam();
  std::unique_ptr<hid::HidClaim> otherProgram;  // Trouble::InUse: another holder of the first unit
  switch (c.trouble) {
    case Trouble::Hangs:
      // Its updater never answers; the update limit (1 s) is far below the engine's own.
      setup.updateLimitMs = 1000;
      break;
    case Trouble::AccessDenied:
      bus.SetOpenError(EACCES);
      break;
    case Trouble::CannotBeOpened:
      bus.SetOpenError(EIO);
      break;
    case Trouble::InUse:
      break;
  }
  sim::SimDevice& first = Plug(c.trouble == Trouble::Hangs);
  if (c.trouble == Trouble::Hangs) {
    std::string error;
    ASSERT_TRUE(first.AddFault("no-reply-isp:1", &error)) << error;
  }
  const std::string firstNode = first.Path();
  if (c.trouble == Trouble::InUse) {
    for (const hid::HidDeviceInfo& info : bus.Enumerate()) {
      int error = 0;
      if (info.path == firstNode) otherProgram = bus.Claim(info, &error);
    }
    ASSERT_TRUE(otherProgram);
  }
  std::string secondNode;
  int results = 0;
  onLine = [&](const std::string& line) {
    if (line.rfind("result: ", 0) != 0) return;
    if (++results == 1) {
      // From the event loop: the first unit goes (and its trouble with it), the next one comes.
      QTimer::singleShot(100, &context, [&] {
        first.Unplug();
        otherProgram.reset();
        bus.SetOpenError(0);
        QTimer::singleShot(100, &context, [&] { secondNode = Plug().Path(); });
      });
    } else {
      ::kill(::getpid(), SIGINT);  // stops once this unit is done
    }
  };

  EXPECT_EQ(Run(true), cli::kExitFailed) << Output();
  EXPECT_FALSE(gaveUp) << Output();
  const std::vector<std::string> found = LinesStartingWith("result: ");
  ASSERT_EQ(found.size(), 2u) << Output();
  const std::string firstDevice = c.trouble == Trouble::Hangs ? "device 1 " : "";
  const std::string secondDevice = c.trouble == Trouble::Hangs ? "device 2 " : "device 1 ";
  EXPECT_EQ(found[0], "result: " + firstDevice + firstNode + ": " + c.firstResult) << Output();
  EXPECT_EQ(found[1], "result: " + secondDevice + secondNode + ": " + c.secondResult) << Output();
  EXPECT_EQ(lines.back(), c.summary) << Output();
  if (c.trouble != Trouble::Hangs) {
    ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(*units.back(), SmallTables()));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliWaitTest,
    ::testing::Values(
        // Each unit's update runs into the limit; the second one's too, as it cannot end in 1 s.
        WaitCase{"Hangs", Trouble::Hangs, "failed (the update did not end within 1 s; aborted)",
                 "failed (the update did not end within 1 s; aborted)",
                 "stopped: 0 updated, 2 failed"},
        WaitCase{"AccessDenied", Trouble::AccessDenied, "failed (permission denied)", "ok",
                 "stopped: 1 updated, 1 failed"},
        WaitCase{"InUse", Trouble::InUse, "failed (in use by another program)", "ok",
                 "stopped: 1 updated, 1 failed"},
        WaitCase{"CannotBeOpened", Trouble::CannotBeOpened, "failed (cannot open it: Input/output error)",
                 "ok", "stopped: 1 updated, 1 failed"}),
    [](const ::testing::TestParamInfo<WaitCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnel::testing
