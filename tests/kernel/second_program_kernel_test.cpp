// A second program started while a unit is being updated, on the same emulated kernel: it is
// started during the unit's reset gap (the unit away between its run-mode node and its updater's),
// and whatever node of the unit it meets, it takes nothing and writes nothing. --update says once
// that the unit is being updated by another program and ends with status 6; --update --wait
// waits for another unit, leaves the updated unit alone while it stays plugged in, and takes the
// next unit on that port.
#include "tests/kernel/kernel_fixture.h"

#include <signal.h>

#include <fstream>
#include <sstream>
#include <string>

#include <QProcess>
#include <QTemporaryDir>

#include "app/programs/cli.h"

namespace varnel::testing {
namespace {

namespace cli = app::cli;

class SecondProgramTest : public KernelFixture {
 protected:
  // The unit's update in the window, up to the moment it has left for its updater (a wide gap).
  sim::SimDevice& StartUpdateUntilTheGap() {
    sim::SimConfig config = SingleReplies();
    config.port = "1-7";
    config.returnDelay = sim::Ms{1500};
    app::TfmIsp& w = MakeWindow();
    sim::SimDevice& unit = PlugSim(false, config);
    EXPECT_TRUE(WaitForPanel1(QStringLiteral("Detect Run HID")));
    w.btnStartProgram->click();
    EXPECT_TRUE(RunUntil([&] { return unit.GetCounters().departures == 1; }, 10000)) << State();
    return unit;
  }

  void Start(QProcess& other, const QStringList& args) {
    other.setProcessChannelMode(QProcess::MergedChannels);
    other.start(QStringLiteral(VARNEL_SECOND_PROGRAM), args);
    ASSERT_TRUE(other.waitForStarted(10000));
  }

  static std::string Read(const QString& path) {
    std::ifstream in(path.toStdString());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
};

TEST_F(SecondProgramTest, UpdateAloneTakesNothingAndEndsInUse) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString log = dir.filePath(QStringLiteral("second.log"));
  sim::SimDevice& unit = StartUpdateUntilTheGap();
  QProcess other;
  ASSERT_NO_FATAL_FAILURE(Start(other, {QStringLiteral("--update"), QStringLiteral("--log"), log}));
  ASSERT_TRUE(RunUntil([&] { return other.state() == QProcess::NotRunning; }, 30000));
  const std::string out = other.readAll().toStdString();
  EXPECT_EQ(other.exitCode(), cli::kExitInUse) << out;
  EXPECT_EQ(Count(out, "is being updated by another program"), 1u) << "said once: " << out;
  EXPECT_NE(out.find("failed (being updated by another program)"), std::string::npos) << out;
  ASSERT_TRUE(WaitForProgramOk(1, 60000)) << State();
  ExpectDeviceUpdated(unit, SmallTables());
  EXPECT_EQ(unit.GetCounters().departures, 2u);
  const std::string transcript = Read(log);
  EXPECT_EQ(transcript.find(" W 00 "), std::string::npos) << "it wrote: " << transcript;
}

TEST_F(SecondProgramTest, WaitLeavesTheUnitAloneAndTakesTheNextOneOnItsPort) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString log = dir.filePath(QStringLiteral("second.log"));
  sim::SimDevice& unit = StartUpdateUntilTheGap();
  QProcess other;
  ASSERT_NO_FATAL_FAILURE(Start(
      other, {QStringLiteral("--update"), QStringLiteral("--wait"), QStringLiteral("--log"), log}));
  ASSERT_TRUE(WaitForProgramOk(1, 60000)) << State();
  ExpectDeviceUpdated(unit, SmallTables());
  RunFor(2500);  // the updated unit stays: still not the other program's
  EXPECT_EQ(unit.GetCounters().departures, 2u);
  EXPECT_EQ(Read(log).find(" W 00 "), std::string::npos) << Read(log);

  // The window lets the unit go; it is unplugged and the next unit comes on the same port.
  window->Shutdown();
  window.reset();
  unit.Unplug();
  RunFor(1500);
  sim::SimConfig config = SingleReplies();
  config.port = "1-7";
  sim::SimDevice& next = PlugSim(false, config);
  ASSERT_TRUE(RunUntil([&] { return Read(log).find("result: device 1") != std::string::npos; },
                       60000))
      << Read(log);
  ::kill(static_cast<pid_t>(other.processId()), SIGINT);
  ASSERT_TRUE(RunUntil([&] { return other.state() == QProcess::NotRunning; }, 30000));
  const std::string out = other.readAll().toStdString();
  EXPECT_EQ(other.exitCode(), cli::kExitOk) << out;
  EXPECT_EQ(Count(out, "is being updated by another program: waiting for another unit"), 1u) << out;
  EXPECT_NE(out.find("stopped: 1 updated, 0 failed"), std::string::npos) << out;
  ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(next, SmallTables()));
}

}  // namespace
}  // namespace varnel::testing
