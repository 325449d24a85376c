// One unit from start to finish on the emulated kernel: the update is bound to the socket of the
// unit under update (another unit plugged in while it is away for a reset gets nothing), and a
// device held by another program (the shipped program, a process of its own on the same nodes)
// is left alone until that program lets it go.
#include "tests/kernel/kernel_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <string>
#include <vector>

#include <QProcess>
#include <QPushButton>
#include <QThread>

#include "app/programs/cli.h"

namespace varnel::testing {
namespace {

using app::TfmIsp;
namespace cli = app::cli;

const QString kRunHid = QStringLiteral("Detect Run HID");
const QString kUpdateHid = QStringLiteral("Detect Update HID");
const QString kProgramOk = QStringLiteral(" Program OK !! ");

class KernelUnitTest : public KernelFixture {
 protected:
  bool ErrorShown() const {
    return std::any_of(dialogs.entries.begin(), dialogs.entries.end(), [](const auto& e) {
      return e.kind == engine::MessageDialogs::Kind::Error;
    });
  }
};

// Unit B is plugged in on another socket during each of A's two reset gaps (after the reset
// into the updater, and after the updater's final reset): A's update ends " Program OK !! " on
// A, nothing of an update reaches B, and the user is told once which unit is being updated.
TEST_F(KernelUnitTest, AnotherUnitPluggedInDuringTheResetGapsGetsNothing) {
  sim::SimConfig config = SingleReplies();
  config.returnDelay = sim::Ms{1500};  // each reset leaves a wide gap
  TfmIsp& w = MakeWindow();
  sim::SimDevice& unitA = PlugSim(false, config);
  ASSERT_TRUE(WaitForPanel1(kRunHid));
  ASSERT_TRUE(w.engine->HeldDevice());
  const std::string portA = w.engine->HeldDevice()->port;
  EXPECT_EQ(portA.rfind("1-", 0), 0u) << "the USB device's name: " << portA;
  sims.push_back(std::make_unique<sim::SimDevice>(bridge.Bus(), SingleReplies()));
  sim::SimDevice& unitB = *sims.back();

  w.btnStartProgram->click();
  ASSERT_TRUE(RunUntil([&] { return unitA.GetCounters().departures == 1; }, 10000)) << State();
  unitB.PlugIn();
  ASSERT_TRUE(RunUntil([&] { return w.Panel1() == kUpdateHid || ErrorShown(); }, 15000))
      << State();
  ASSERT_TRUE(w.engine->HeldDevice());
  EXPECT_EQ(w.engine->HeldDevice()->port, portA);
  unitB.Unplug();

  ASSERT_TRUE(RunUntil([&] { return unitA.GetCounters().departures == 2 || ErrorShown(); },
                       60000))
      << State();
  unitB.PlugIn();
  ASSERT_TRUE(WaitForProgramOk(1, 60000)) << State();

  ASSERT_EQ(dialogs.entries.size(), 2u) << State();
  EXPECT_TRUE(dialogs.entries[0].text.startsWith(QStringLiteral("Two Varnel devices are attached")))
      << dialogs.entries[0].text.toStdString();
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(portA)))
      << dialogs.entries[0].text.toStdString();
  EXPECT_EQ(dialogs.entries[1].text, kProgramOk);
  ExpectDeviceUpdated(unitA, SmallTables());
  EXPECT_EQ(unitA.GetCounters().departures, 2u);
  const sim::Counters b = unitB.GetCounters();
  EXPECT_EQ(b.reports, 0u) << "reports written to B";
  EXPECT_EQ(b.departures, 1u) << "B only left when the test unplugged it";
  ASSERT_TRUE(w.engine->HeldDevice());
  EXPECT_EQ(w.engine->HeldDevice()->port, portA);
  EXPECT_EQ(w.Panel1(), kRunHid);
}

// Whether another program holds the node's lock now: a lock of our own is refused. (A probe
// that finds it free holds it for a moment: a check-out of the other program at that moment
// fails once and is tried again at its next scan.)
bool NodeLockedElsewhere(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

// The shipped program's window holds the device (another process on the same nodes). The
// command line's --update in this process says the device is in use by another program and
// exits with its status; the window says so once and does not take the device; nothing is
// written to it. Once the other program has ended, the window takes the device and updates it.
TEST_F(KernelUnitTest, ADeviceHeldByAnotherProgramIsLeftAloneUntilItLetsGo) {
  sim::SimDevice& device = PlugSim(false);
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::string node = bridge.Nodes().at(0);

  QProcess other;
  other.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  other.start(QStringLiteral(VARNEL_UPDATE_PROGRAM), QStringList{});
  ASSERT_TRUE(other.waitForStarted(10000));
  struct Ender {
    QProcess& process;
    ~Ender() {
      if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(10000);
      }
    }
  } ender{other};
  ASSERT_TRUE(RunUntil(
      [&] { return bridge.NodeOpenByAProgram(node) || other.state() != QProcess::Running; },
      20000));
  ASSERT_EQ(other.state(), QProcess::Running);
  ASSERT_TRUE(bridge.NodeOpenByAProgram(node)) << "the other program never opened the device";
  // Its check-out locks the node as it opens it. (Without the lock this program would open the
  // node too, and on the emulated node, one byte stream for both, its reads would block.)
  bool locked = false;
  for (int probe = 0; probe < 200 && !locked; ++probe) {  // about 10 s
    locked = NodeLockedElsewhere(node);
    if (!locked) RunFor(50);
  }
  ASSERT_TRUE(locked) << "the other program holds the device without locking it";

  // The command line: status 6 and its message, nothing sent.
  std::ostringstream out;
  {
    hid::HidapiBus bus(0x0168);
    cli::UpdateSetup setup;
    setup.bus = &bus;
    setup.tables = &SmallTables();
    setup.allowSyntheticPayloads = true;
    setup.out = &out;
    EXPECT_EQ(cli::RunUpdate(setup), cli::kExitInUse) << out.str();
  }
  EXPECT_NE(out.str().find("error: The Varnel device " + node + " is in use by another program"),
            std::string::npos)
      << out.str();
  EXPECT_NE(out.str().find("result: " + node + ": failed (in use by another program)\n"),
            std::string::npos)
      << out.str();

  // The window: told once, the device not taken, however many scans try it again.
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }, 10000));
  RunFor(1500);
  ASSERT_EQ(dialogs.entries.size(), 1u) << State();
  EXPECT_TRUE(dialogs.entries[0].text.contains(QStringLiteral("in use by another program")))
      << dialogs.entries[0].text.toStdString();
  EXPECT_FALSE(w.engine->HeldDevice());
  EXPECT_EQ(w.Panel1(), QStringLiteral("No Device"));
  EXPECT_EQ(device.GetCounters().reports, 0u);
  dialogs.entries.clear();

  // The other program ends (its lock goes with it): the device is taken and updated.
  other.terminate();
  ASSERT_TRUE(other.waitForFinished(10000));
  ASSERT_TRUE(WaitForPanel1(kRunHid, 10000)) << State();
  ASSERT_TRUE(w.btnStartProgram->isEnabled());
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk(1, 60000)) << State();
  EXPECT_EQ(dialogs.Texts(), QStringList{kProgramOk});
  ExpectDeviceUpdated(device, SmallTables());
}

}  // namespace
}  // namespace varnel::testing
