// The command line of varnel-update on the emulated kernel: its parts run in this process on
// hidapi's hidraw backend with the small test payloads allowed (simulated devices), and the
// shipped program runs as a child process on the same emulated nodes, with its built-in
// synthetic payloads, which it must refuse.
#include "tests/kernel/cli_kernel_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <QProcess>
#include <QTimer>

#include "app/programs/cli.h"
#include "app/programs/updater_program.h"
#include "engine/transcript.h"

namespace varnel::testing {
namespace {

namespace cli = app::cli;

// --list: each Varnel device with its node and identity; none attached is status 3.
TEST_F(CliKernelTest, ListShowsEachDeviceWithItsIdentity) {
  {
    hid::HidapiBus none(0x0168, hid::HidapiBus::HotPlug::Off);
    std::ostringstream listed;
    std::ostringstream err;
    EXPECT_EQ(cli::RunList(none, listed, err), cli::kExitNoDevice);
    EXPECT_EQ(listed.str(), "");
    EXPECT_NE(err.str().find("no Varnel device attached"), std::string::npos) << err.str();
  }
  PlugSim(false, DeviceConfig());
  ASSERT_TRUE(bridge.WaitForNodes(1));
  PlugSim(true, DeviceConfig());
  ASSERT_TRUE(bridge.WaitForNodes(2));
  // A device of the same vendor with another product is not a Varnel device to update.
  auto foreign = std::make_shared<hid::VirtualDevice>(0x0168, 0x0999);
  bridge.Bus().Plug(foreign);
  ASSERT_TRUE(bridge.WaitForNodes(3));
  const std::vector<std::string> nodes = bridge.Nodes();

  hid::HidapiBus hidapiBus(0x0168, hid::HidapiBus::HotPlug::Off);
  // Each node's USB port, as the real backend finds it in sysfs: each unit has one of its own.
  std::map<std::string, std::string> portOf;
  for (const hid::HidDeviceInfo& info : hidapiBus.Enumerate()) portOf[info.path] = info.port;
  ASSERT_EQ(portOf.size(), 3u);
  ASSERT_NE(portOf[nodes[0]], portOf[nodes[1]]);
  ASSERT_FALSE(portOf[nodes[0]].empty());
  std::ostringstream listed;
  std::ostringstream err;
  ASSERT_EQ(cli::RunList(hidapiBus, listed, err), cli::kExitOk) << err.str();
  std::vector<std::string> expected = {nodes[0] + "  " + portOf[nodes[0]] + "  run mode  0168:0821",
                                       nodes[1] + "  " + portOf[nodes[1]] + "  updater  0168:0904"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed.str(), expected[0] + "\n" + expected[1] + "\n");

  // --port: only the devices on the ports given; none there is "no device".
  const struct {
    std::vector<std::string> ports;
    std::string out;
    int code;
  } filtered[] = {
      {{portOf[nodes[1]]}, nodes[1] + "  " + portOf[nodes[1]] + "  updater  0168:0904\n",
       cli::kExitOk},
      {{portOf[nodes[1]], portOf[nodes[0]]}, expected[0] + "\n" + expected[1] + "\n", cli::kExitOk},
      {{"9-9"}, "", cli::kExitNoDevice},
  };
  for (const auto& f : filtered) {
    std::ostringstream shown;
    std::ostringstream errors;
    EXPECT_EQ(cli::RunList(hidapiBus, shown, errors, f.ports), f.code) << f.ports.at(0);
    EXPECT_EQ(shown.str(), f.out) << f.ports.at(0);
  }
  bridge.Bus().Unplug(foreign);
}

// --update: the whole update with progress lines, the dialog texts and a result line; status 0
// and the device holds both images.
TEST_F(CliKernelTest, UpdateEndsWellWithProgressAndMessages) {
  sim::SimDevice& device = PlugSim(false, DeviceConfig());
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::string node = bridge.Nodes().at(0);
  const int code = RunUpdate(false);
  ASSERT_EQ(code, cli::kExitOk) << Output() << State();

  EXPECT_EQ(lines.front(), "device 1: " + node + " (run mode)") << Output();
  EXPECT_TRUE(HasLine("progress: mcu 100%")) << Output();
  EXPECT_TRUE(HasLine("progress: dsp 100%")) << Output();
  EXPECT_TRUE(HasLine("information:  Program OK !! ")) << Output();
  EXPECT_EQ(lines.back(), "result: " + node + ": ok") << Output();
  EXPECT_TRUE(LinesStartingWith("error:").empty()) << Output();
  // Progress only goes up within each phase.
  int last = 0;
  for (const std::string& line : LinesStartingWith("progress: dsp ")) {
    const int percent = std::stoi(line.substr(14));
    EXPECT_GT(percent, last) << Output();
    last = percent;
  }

  ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(device, SmallTables()));
  EXPECT_TRUE(device.Refusals().empty());
  EXPECT_EQ(device.GetCounters().departures, 2u);
}

// --log: the transcript holds every report written (with the time the write took) and received
// (taken by the gate or dropped, and why), and every printed line, each stamped, in time order
// within each thread's lines; a second run appends below the first.
TEST_F(CliKernelTest, LogRecordsTheReportsAndTheLines) {
  sim::SimDevice& device = PlugSim(false, DeviceConfig());
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::string path = KernelTestbed::Get().Root() + "/update.log";
  std::vector<std::string> log;
  {
    engine::FileTranscript file;
    std::string error;
    ASSERT_TRUE(file.Open(path, "varnel-update test", &error)) << error;
    transcript = &file;
    ASSERT_EQ(RunUpdate(false), cli::kExitOk) << Output() << State();
    transcript = nullptr;
  }
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) log.push_back(line);
  ASSERT_FALSE(log.empty());
  EXPECT_NE(log[0].find("varnel-update test, began "), std::string::npos) << log[0];

  const std::regex stamp(R"(^ +[0-9]+\.[0-9]{6} (.*)$)");
  std::size_t written = 0;
  std::size_t taken = 0;
  std::vector<std::string> printed;
  for (const std::string& line : log) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, stamp)) << line;
    const std::string text = m[1];
    if (text.rfind("W 00  ", 0) == 0) {
      EXPECT_NE(text.find(" -- written in "), std::string::npos) << text;
      ++written;
    } else if (text.rfind("R 00  ", 0) == 0) {
      const bool known = text.find(" -- taken") != std::string::npos ||
                         text.find(" -- dropped") != std::string::npos;
      EXPECT_TRUE(known) << text;
      if (text.find(" -- taken") != std::string::npos) ++taken;
    } else if (text.find("varnel-update test") == std::string::npos) {
      printed.push_back(text);
    }
  }
  // Every report the device got was written; every request the device answered was taken once
  // (the updater's packets, the firmware's framed commands).
  EXPECT_EQ(written, device.GetCounters().reports);
  EXPECT_GE(taken, device.GetCounters().updaterRequests);
  EXPECT_EQ(printed, lines) << Output();
}

// --update --wait: the first device is updated, then unplugged; the second comes and is updated;
// an interrupt during its update lets that update end, then the program stops with status 0 and a
// result line per device.
TEST_F(CliKernelTest, WaitUpdatesOneDeviceAfterTheOther) {
  const sim::SimConfig config = DeviceConfig();
  auto first = std::make_unique<sim::SimDevice>(bridge.Bus(), config);
  auto second = std::make_unique<sim::SimDevice>(bridge.Bus(), config);
  int interrupts = 0;
  onLine = [&](const std::string& line) {
    // Acts from the event loop, never inside the window's handler that printed the line.
    if (line.rfind("result: device 1 ", 0) == 0) {
      QTimer::singleShot(100, [&] { first->Unplug(); });
    } else if (line == "device 1 unplugged") {
      QTimer::singleShot(100, [&] { second->PlugIn(); });
    } else if (line.rfind("progress: mcu", 0) == 0 && interrupts == 0 &&
               !LinesStartingWith("device 2: ").empty()) {
      // In the middle of the second update.
      ++interrupts;
      ::kill(::getpid(), SIGINT);
    }
  };
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  // The first device comes a moment after the wait has begun.
  QTimer::singleShot(300, [&] { first->PlugIn(); });
  const int code = RunUpdate(true);
  ASSERT_EQ(code, cli::kExitOk) << Output() << State();
  EXPECT_EQ(interrupts, 1);

  const std::vector<std::string> results = LinesStartingWith("result: ");
  ASSERT_EQ(results.size(), 2u) << Output();
  EXPECT_TRUE(std::regex_match(results[0], std::regex("result: device 1 /dev/hidraw[0-9]+: ok")))
      << results[0];
  EXPECT_TRUE(std::regex_match(results[1], std::regex("result: device 2 /dev/hidraw[0-9]+: ok")))
      << results[1];
  EXPECT_NE(results[0].substr(17), results[1].substr(17));
  EXPECT_EQ(LinesStartingWith("waiting for a Varnel device").size(), 2u) << Output();
  EXPECT_EQ(LinesStartingWith("information:  Program OK !! ").size(), 2u) << Output();
  EXPECT_EQ(LinesStartingWith("interrupted: ").size(), 1u) << Output();
  EXPECT_EQ(lines.back(), "stopped: 2 updated, 0 failed") << Output();
  for (const auto* device : {first.get(), second.get()}) {
    const std::vector<std::uint8_t> dsp = ExpectedDspMemory(SmallTables());
    const std::vector<std::uint8_t> memory = device->DspMemory();
    ASSERT_GE(memory.size(), dsp.size());
    EXPECT_TRUE(std::equal(dsp.begin(), dsp.end(), memory.begin()));
  }
  // The signals are handled as before once it has returned.
  struct sigaction now {};
  ::sigaction(SIGINT, nullptr, &now);
  EXPECT_EQ(now.sa_handler, before.sa_handler);
  second.reset();
  first.reset();
}

// A second interrupt aborts the update under way (status 1) the way closing the window does;
// the device, left in its updater, is updated by the next run.
TEST_F(CliKernelTest, SecondInterruptAbortsAndTheNextRunCompletes) {
  sim::SimDevice& device = PlugSim(false, DeviceConfig());
  bool interrupted = false;
  onLine = [&](const std::string& line) {
    if (!interrupted && line.rfind("progress: mcu", 0) == 0) {
      interrupted = true;
      ::kill(::getpid(), SIGINT);
      ::kill(::getpid(), SIGINT);
    }
  };
  EXPECT_EQ(RunUpdate(false), cli::kExitFailed) << Output();
  ASSERT_TRUE(interrupted);
  EXPECT_EQ(LinesStartingWith("interrupted again: aborting").size(), 1u) << Output();
  EXPECT_NE(lines.back().find(": failed (interrupted; aborted)"), std::string::npos) << Output();
  EXPECT_FALSE(HasLine("information:  Program OK !! ")) << Output();
  ASSERT_TRUE(RunUntil([&] { return device.CurrentMode() == sim::Mode::Updater; }, 5000));

  lines.clear();
  onLine = nullptr;
  ASSERT_EQ(RunUpdate(false), cli::kExitOk) << Output() << State();
  EXPECT_NE(lines.front().find("(updater)"), std::string::npos) << Output();
  ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(device, SmallTables()));
}

// An interrupt while --update --wait waits for a device ends it at once with status 0.
// --update --wait on a production line: the next unit is plugged in (on another port) before the
// finished one is pulled. The finished unit's departure is its port going empty, whatever the
// window takes meanwhile: the next unit is then updated.
TEST_F(CliKernelTest, WaitTakesTheNextUnitPluggedBeforeTheFinishedOneLeaves) {
  const sim::SimConfig config = DeviceConfig();
  auto first = std::make_unique<sim::SimDevice>(bridge.Bus(), config);
  auto second = std::make_unique<sim::SimDevice>(bridge.Bus(), config);
  onLine = [&](const std::string& line) {
    if (line.rfind("result: device 1 ", 0) == 0) {
      QTimer::singleShot(100, [&] { second->PlugIn(); });
      QTimer::singleShot(1500, [&] { first->Unplug(); });
    } else if (line.rfind("result: device 2 ", 0) == 0) {
      ::kill(::getpid(), SIGINT);
    }
  };
  QTimer::singleShot(300, [&] { first->PlugIn(); });
  RunWaitAtMost(90000);
  const std::vector<std::string> results = LinesStartingWith("result: ");
  ASSERT_EQ(results.size(), 2u) << Output() << State();
  EXPECT_NE(results[0].find(": ok"), std::string::npos) << Output();
  EXPECT_NE(results[1].find(": ok"), std::string::npos) << Output();
  EXPECT_TRUE(HasLine("device 1 unplugged")) << Output();
  ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(*second, SmallTables()));
  second.reset();
  first.reset();
}

// --update --wait, a unit that fails while it is away for its reset (its updater never comes):
// when it comes back on its port it is not updated again until it has left; plugged in again
// after that, it is.
TEST_F(CliKernelTest, WaitUpdatesAFailedUnitAgainOnlyAfterItLeft) {
  sim::SimDevice& device = PlugSim(false, DeviceConfig());
  std::string error;
  ASSERT_TRUE(device.AddFault("no-return", &error)) << error;
  bool leftAgain = false;
  onLine = [&](const std::string& line) {
    if (line.rfind("result: device 1 ", 0) == 0) {
      // Back on its port while the command line still waits for it to leave.
      QTimer::singleShot(1000, [&] { device.PlugIn(); });
      QTimer::singleShot(4000, [&] {
        leftAgain = true;
        device.Unplug();
      });
    } else if (line == "device 1 unplugged") {
      QTimer::singleShot(300, [&] { device.PlugIn(); });
    } else if (line.rfind("result: device 2 ", 0) == 0) {
      ::kill(::getpid(), SIGINT);
    }
  };
  RunWaitAtMost(90000);
  const std::vector<std::string> results = LinesStartingWith("result: ");
  ASSERT_EQ(results.size(), 2u) << Output() << State();
  EXPECT_NE(results[0].find("failed (ISP Start Error !!)"), std::string::npos) << Output();
  EXPECT_NE(results[1].find(": ok"), std::string::npos) << Output();
  EXPECT_TRUE(leftAgain) << "updated again before it left: " << Output();
}

// SIGINT, SIGTERM and SIGHUP (a closed terminal) alike: --update --wait stops with its summary
// and status 0 while no device is there; --update, stopped before it found a device, updated
// nothing: a failed result and status 1.
TEST_F(CliKernelTest, InterruptWhileWaitingStops) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    for (const bool wait : {true, false}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (wait ? ", --wait" : ""));
      lines.clear();
      QTimer::singleShot(300, [signal] { ::kill(::getpid(), signal); });
      if (wait) {
        EXPECT_EQ(RunUpdate(true), cli::kExitOk) << Output();
        EXPECT_EQ(lines.back(), "stopped: 0 updated, 0 failed") << Output();
      } else {
        EXPECT_EQ(RunUpdate(false, 5000), cli::kExitFailed) << Output();
        EXPECT_EQ(lines.back(), "result: failed (interrupted before a device was updated)")
            << Output();
      }
    }
  }
}

// The failure statuses of --update: no device, a failed step (the step's error message, then a
// failed result line).
struct FailureCase {
  const char* name;
  const char* fault;  // nullptr: no device at all
  int status;
  const char* message;  // the error line expected, or the result's reason
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class CliFailureTest : public CliKernelTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CliFailureTest, ExitStatus) {
  const FailureCase& c = GetParam();
  sim::SimDevice* device = nullptr;
  if (c.fault != nullptr) {
    device = &PlugSim(false, DeviceConfig());
    std::string error;
    ASSERT_TRUE(device->AddFault(c.fault, &error)) << error;
    ASSERT_TRUE(bridge.WaitForNodes(1));
  }
  EXPECT_EQ(RunUpdate(false, 1000), c.status) << Output() << State();
  EXPECT_TRUE(HasLine(c.message)) << Output();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().rfind("result: ", 0), 0u) << Output();
  EXPECT_NE(lines.back().find("failed ("), std::string::npos) << Output();
  EXPECT_FALSE(HasLine("information:  Program OK !! ")) << Output();
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliFailureTest,
    ::testing::Values(
        FailureCase{"NoDevice", nullptr, cli::kExitNoDevice,
                    "result: failed (no Varnel device attached)"},
        // The reply to the second program packet fails its check.
        FailureCase{"IspStepFails", "data-checksum:2", cli::kExitFailed,
                    "error: Program Data Error !!"},
        // The device never answers the closing exchange: the last step's limit.
        FailureCase{"ClosingExchangeUnanswered", "no-reply-close", cli::kExitFailed,
                    "error: Program End Error !!"}),
    [](const ::testing::TestParamInfo<FailureCase>& p) { return std::string(p.param.name); });

// ---- the shipped program, as a child process on the emulated nodes ----

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
};

ProgramRun RunProgram(const QStringList& args, int timeoutMs = 30000) {
  QProcess process;
  process.start(QStringLiteral(VARNEL_UPDATE_PROGRAM), args);
  ProgramRun run;
  if (!process.waitForStarted(10000)) {
    run.err = "did not start";
    return run;
  }
  if (!process.waitForFinished(timeoutMs)) {
    process.kill();
    process.waitForFinished(5000);
    run.err = "did not end";
    return run;
  }
  run.code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  run.out = process.readAllStandardOutput().toStdString();
  run.err = process.readAllStandardError().toStdString();
  return run;
}

// The value of `set(NAME "value")` in the build's payload summary.
std::string SummaryValue(const std::string& name) {
  std::ifstream in(VARNEL_PAYLOADS_SUMMARY_FILE);
  std::string line;
  const std::string prefix = "set(" + name + " ";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      std::string value = line.substr(prefix.size());
      value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
      if (!value.empty() && value.back() == ')') value.pop_back();
      return value;
    }
  }
  return {};
}

// With the repository's synthetic payloads the shipped program refuses --update and --update
// --wait with status 5 and the window's message, and nothing of an update reaches the device.
TEST_F(CliKernelTest, ShippedProgramRefusesTheTestPayloads) {
  sim::SimDevice& device = PlugSim(false, DeviceConfig());
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::vector<std::uint8_t> flashBefore = device.McuFlash();

  for (const QStringList& args : {QStringList{QStringLiteral("--update")},
                                  QStringList{QStringLiteral("--update"), QStringLiteral("--wait")}}) {
    const ProgramRun run = RunProgram(args);
    EXPECT_EQ(run.code, cli::kExitRefused) << run.out << run.err;
    EXPECT_NE(run.out.find("error: This build carries test payloads and cannot program a real device."),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("result: failed (the built-in payloads are refused"), std::string::npos)
        << run.out;
  }
  const sim::Counters counters = device.GetCounters();
  EXPECT_EQ(counters.reports, 0u);
  EXPECT_EQ(counters.departures, 0u);
  EXPECT_EQ(device.McuFlash(), flashBefore);

  // --list in the shipped program sees the device on the same nodes.
  const ProgramRun list = RunProgram({QStringLiteral("--list")});
  EXPECT_EQ(list.code, cli::kExitOk) << list.err;
  EXPECT_EQ(list.out.rfind(bridge.Nodes().at(0) + "  ", 0), 0u) << list.out;
  EXPECT_NE(list.out.find("  run mode  0168:0821\n"), std::string::npos) << list.out;
}

// --version names the version and the payloads as the build's own summary does.
TEST(CliProgram, VersionIdentifiesThePayloads) {
  const ProgramRun run = RunProgram({QStringLiteral("--version")});
  ASSERT_EQ(run.code, 0) << run.err;
  const std::string mcu = SummaryValue("VARNEL_MCU_SHA256");
  const std::string dsp = SummaryValue("VARNEL_DSP_SHA256");
  ASSERT_EQ(mcu.size(), 64u);
  ASSERT_EQ(dsp.size(), 64u);
  EXPECT_EQ(run.out.rfind("varnel-update " VARNEL_TEST_VERSION "\n", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("MCU firmware: sha256 " + mcu.substr(0, 12) + " (" +
                         SummaryValue("VARNEL_MCU_IMAGE_LENGTH") + " bytes)"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("DSP program:  sha256 " + dsp.substr(0, 12)), std::string::npos) << run.out;
  const bool synthetic = SummaryValue("VARNEL_PAYLOADS_SYNTHETIC") == "1";
  EXPECT_EQ(run.out.find("synthetic test payloads") != std::string::npos, synthetic) << run.out;
}

// Bad arguments: a message naming the problem on standard error, nothing on standard output,
// status 2; --help lists every option and exit status.
TEST(CliProgram, BadArgumentsAndHelp) {
  const struct {
    QStringList args;
    const char* message;
  } cases[] = {
      {{QStringLiteral("--bogus")}, "unknown option '--bogus'"},
      {{QStringLiteral("--wait")}, "--wait goes with --update"},
      {{QStringLiteral("--list"), QStringLiteral("--update")}, "not both"},
      {{QStringLiteral("--update=now")}, "option '--update' takes no value"},
      {{QStringLiteral("device")}, "unexpected argument 'device'"},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunProgram(c.args);
    const std::string name = c.args.join(QLatin1Char(' ')).toStdString();
    EXPECT_EQ(run.code, cli::kExitUsage) << name;
    EXPECT_EQ(run.out, "") << name;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << name << ": " << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << name << ": " << run.err;
  }
  const ProgramRun help = RunProgram({QStringLiteral("--help")});
  EXPECT_EQ(help.code, 0);
  for (const char* text : {"--update", "--wait", "--list", "--version", "Exit status:", "  0  ",
                           "  1  ", "  2  ", "  3  ", "  4  ", "  5  "}) {
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
  }
}

// --log FILE goes with --update alone, in both spellings; without a file name it is refused.
TEST(CliArguments, LogFile) {
  const struct {
    std::vector<std::string> args;
    const char* log;    // the file, when accepted
    const char* error;  // part of the message, when refused
  } cases[] = {
      {{"--update", "--log", "u.log"}, "u.log", nullptr},
      {{"--log=u.log", "--update", "--wait"}, "u.log", nullptr},
      {{"--update", "--log", "--wait"}, nullptr, "--log needs a file name"},
      {{"--update", "--log=-odd"}, "-odd", nullptr},
      {{"--update", "--log"}, nullptr, "--log needs a file name"},
      {{"--update", "--log="}, nullptr, "--log needs a file name"},
      {{"--update", "--log", ""}, nullptr, "--log needs a file name"},
      {{"--list", "--log", "u.log"}, nullptr, "--log goes with --update"},
      {{"--log", "u.log"}, nullptr, "--log goes with --update"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    cli::Options options;
    std::string error;
    const bool ok = cli::ParseArguments(c.args, &options, &error);
    ASSERT_EQ(ok, c.log != nullptr) << name << ": " << error;
    if (ok) {
      EXPECT_EQ(options.command, cli::Command::Update) << name;
      EXPECT_EQ(options.logPath, c.log) << name;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << name << ": " << error;
    }
  }
}

// Started with no argument and no display, the program says the window needs one and that
// --update works without, and exits with status 2 (Qt would abort it).
TEST(CliProgram, WindowWithoutADisplay) {
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    env.remove(QLatin1String(name));
  }
  process.setProcessEnvironment(env);
  process.start(QStringLiteral(VARNEL_UPDATE_PROGRAM), QStringList{});
  ASSERT_TRUE(process.waitForFinished(30000));
  EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(process.exitCode(), cli::kExitUsage);
  const std::string err = process.readAllStandardError().toStdString();
  EXPECT_NE(err.find("the window needs a display"), std::string::npos) << err;
  EXPECT_NE(err.find("--update"), std::string::npos) << err;
  EXPECT_EQ(process.readAllStandardOutput().toStdString(), "");
}

// A standard descriptor closed at start is opened on /dev/null before anything else can take
// its number.
TEST(CliProgram, ClosedStandardDescriptorsAreOpenedOnDevNull) {
  struct stat null {};
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  const int saved = ::dup(2);
  ASSERT_GE(saved, 0);
  ::close(2);
  app::OpenClosedStandardDescriptors();
  struct stat now {};
  const int statResult = ::fstat(2, &now);
  ::dup2(saved, 2);
  ::close(saved);
  ASSERT_EQ(statResult, 0);
  EXPECT_EQ(now.st_rdev, null.st_rdev);
  EXPECT_TRUE(S_ISCHR(now.st_mode));
}

// What each command line means; every other one is refused with a message.
TEST(CliArguments, Table) {
  using cli::Command;
  const struct {
    std::vector<std::string> args;
    bool ok;
    Command command;
    bool wait;
    const char* error;  // part of the message when refused
  } cases[] = {
      {{}, true, Command::Window, false, ""},
      {{"--update"}, true, Command::Update, false, ""},
      {{"--update", "--wait"}, true, Command::Update, true, ""},
      {{"--wait", "--update"}, true, Command::Update, true, ""},
      {{"--update", "--update"}, true, Command::Update, false, ""},
      {{"--list"}, true, Command::List, false, ""},
      {{"--version"}, true, Command::Version, false, ""},
      {{"--help"}, true, Command::Help, false, ""},
      {{"-h"}, true, Command::Help, false, ""},
      {{"--update", "--help"}, true, Command::Help, false, ""},
      {{"--wait"}, false, Command::Window, false, "--wait goes with --update"},
      {{"--list", "--wait"}, false, Command::Window, false, "--wait goes with --update"},
      {{"--version", "--list"}, false, Command::Window, false, "not both"},
      {{"--update", "--list"}, false, Command::Window, false, "not both"},
      {{"--update=yes"}, false, Command::Window, false, "option '--update' takes no value"},
      {{"--colour=red"}, false, Command::Window, false, "unknown option '--colour'"},
      {{"--updat"}, false, Command::Window, false, "unknown option '--updat'"},
      {{"-u"}, false, Command::Window, false, "unknown option '-u'"},
      {{"-"}, false, Command::Window, false, "unknown option '-'"},
      {{"update"}, false, Command::Window, false, "unexpected argument 'update'"},
      {{""}, false, Command::Window, false, "unexpected argument ''"},
      {{"--help", "--bogus"}, false, Command::Window, false, "unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    cli::Options options;
    options.command = Command::Version;  // not what any case expects by chance
    std::string error;
    const bool ok = cli::ParseArguments(c.args, &options, &error);
    ASSERT_EQ(ok, c.ok) << name << ": " << error;
    if (ok) {
      EXPECT_EQ(options.command, c.command) << name;
      EXPECT_EQ(options.wait, c.wait) << name;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << name << ": " << error;
    }
  }
}

// The station's options: what each needs beside it, and what is parsed.
TEST(CliArguments, StationOptions) {
  using cli::Command;
  using Ports = std::vector<std::string>;
  const struct {
    std::vector<std::string> args;
    const char* error;  // empty: accepted
    Ports ports;
    bool parallel;
    bool json;
    const char* logDir;
  } cases[] = {
      {{"--update", "--port", "1-1.2", "--port=1-3", "--port", "1-1.2"}, "", {"1-1.2", "1-3"},
       false, false, ""},
      {{"--list", "--port", "2-1"}, "", {"2-1"}, false, false, ""},
      {{"--update", "--wait", "--parallel", "--json", "--log-dir", "/tmp/x"}, "", {}, true, true,
       "/tmp/x"},
      {{"--update", "--log-dir=logs"}, "", {}, false, false, "logs"},
      {{"--update", "--parallel"}, "--parallel goes with --update --wait", {}, false, false, ""},
      {{"--list", "--json"}, "--json goes with --update", {}, false, false, ""},
      {{"--version", "--port", "1-1"}, "--port goes with --update or --list", {}, false, false, ""},
      {{"--update", "--port"}, "--port needs a USB port", {}, false, false, ""},
      {{"--update", "--port", "--wait"}, "--port needs a USB port", {}, false, false, ""},
      {{"--update", "--port="}, "--port needs a USB port", {}, false, false, ""},
      {{"--list", "--log-dir", "d"}, "--log-dir goes with --update", {}, false, false, ""},
      {{"--update", "--log", "f", "--log-dir", "d"}, "not both", {}, false, false, ""},
      {{"--update", "--wait", "--parallel", "--log", "f"}, "use --log-dir", {}, false, false, ""},
      {{"--update", "--json=1"}, "option '--json' takes no value", {}, false, false, ""},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const std::string& a : c.args) name += "[" + a + "]";
    cli::Options options;
    std::string error;
    const bool ok = cli::ParseArguments(c.args, &options, &error);
    ASSERT_EQ(ok, std::string(c.error).empty()) << name << ": " << error;
    if (!ok) {
      EXPECT_NE(error.find(c.error), std::string::npos) << name << ": " << error;
      continue;
    }
    EXPECT_EQ(options.ports, c.ports) << name;
    EXPECT_EQ(options.parallel, c.parallel) << name;
    EXPECT_EQ(options.json, c.json) << name;
    EXPECT_EQ(options.logDir, c.logDir) << name;
  }
}

}  // namespace
}  // namespace varnel::testing
