// One unit from start to finish on the emulated kernel: the update is bound to the socket of the
// unit under update (another unit plugged in while it is away for a reset gets nothing).
#include "tests/kernel/kernel_fixture.h"

#include <algorithm>
#include <string>

#include <QPushButton>

namespace varnel::testing {
namespace {

using app::TfmIsp;

const QString kRunHid = QStringLiteral("Detect Run HID");
const QString kUpdateHid = QStringLiteral("Detect Update HID");
const QString kProgramOk = QStringLiteral(" Program OK !! ");

class KernelUnitTest : public KernelFixture {
 protected:
  bool ErrorShown() const {
    return std::any_of(dialogs.entries.begin(), dialogs.entries.end(), [](const auto& e) {
      return e.kind == app::MessageDialogs::Kind::Error;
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
  const std::string portA = w.hidDevice->Port();
  EXPECT_EQ(portA.rfind("1-", 0), 0u) << "the USB device's name: " << portA;
  sims.push_back(std::make_unique<sim::SimDevice>(bridge.Bus(), SingleReplies()));
  sim::SimDevice& unitB = *sims.back();

  w.btnStartProgram->click();
  ASSERT_TRUE(RunUntil([&] { return unitA.GetCounters().departures == 1; }, 10000)) << State();
  unitB.PlugIn();
  ASSERT_TRUE(RunUntil([&] { return w.Panel1() == kUpdateHid || ErrorShown(); }, 15000))
      << State();
  ASSERT_NE(w.hidDevice, nullptr);
  EXPECT_EQ(w.hidDevice->Port(), portA);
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
  ASSERT_NE(w.hidDevice, nullptr);
  EXPECT_EQ(w.hidDevice->Port(), portA);
  EXPECT_EQ(w.Panel1(), kRunHid);
}

}  // namespace
}  // namespace varnel::testing
