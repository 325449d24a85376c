// The one-button update's tick by runStep, without a device: what each value does and what it
// leaves, and that every tick ends its own timer. Which report answers the closing exchange, on
// a bare device.
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include <QPushButton>

#include "tests/app/workflow_fixture.h"
#include "usb/lusb_proc.h"

namespace varnel::testing {
namespace {

using app::TfmIsp;

class AutomationTest : public AppFixture {};

TEST_F(AutomationTest, TickByRunStep) {
  struct Case {
    std::int32_t before;
    std::int32_t after;
    std::int32_t mcuUpdatingAfter;  // set to 1 before each tick
    const char* dialog;             // empty: none
  };
  const Case cases[] = {
      {3, 2, 1, ""},  // the exchange is due; nothing else
      {2, 1, 1, ""},  // Dsp Prog pressed (no device: it does nothing), then 1
      {0, 0, 1, ""},  // a download started by hand ends here
      {7, 7, 1, ""},
      // The closing exchange with no channel: not reported as done, the automation reset.
      {1, 0, 0, "Program End Error !!"},
  };
  TfmIsp& w = MakeWindow();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    dialogs.entries.clear();
    w.engine->runStep = c.before;
    w.engine->mcuUpdating = 1;
    w.engine->tmRunStep.start();
    w.engine->tmRunStepTimer();
    EXPECT_FALSE(w.engine->tmRunStep.isActive());
    EXPECT_EQ(w.engine->runStep, c.after);
    EXPECT_EQ(w.engine->mcuUpdating, c.mcuUpdatingAfter);
    EXPECT_EQ(w.engine->usbProc, nullptr);
    EXPECT_FALSE(w.engine->tmDspProgram.isActive());
    if (*c.dialog == '\0') {
      EXPECT_TRUE(dialogs.entries.empty());
    } else {
      EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.dialog)});
    }
  }
  EXPECT_FALSE(w.btnStartProgram->isEnabled()) << "no device: nothing to offer";
}

// An exception that escapes a handler never shows its own text: during an update step the update
// ends with that step's error, otherwise a fixed text is shown.
TEST_F(AutomationTest, ExceptionTextNeverReachesADialog) {
  TfmIsp& w = MakeWindow();
  const std::out_of_range internal("payload index 26 beyond size 26");
  w.engine->ShowException(internal);
  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("Program Error !!")});

  struct Case {
    engine::UpdateEngine::DeviceWait wait;
    std::int32_t ispStep;
    const char* text;
  };
  for (const Case c : {Case{engine::UpdateEngine::DeviceWait::SecurityReply, 1, "Dsp Program Error !!"},
                       Case{engine::UpdateEngine::DeviceWait::IspReply, 8, "Program Start Error !!"},
                       Case{engine::UpdateEngine::DeviceWait::ClosingReply, 1, "Program End Error !!"}}) {
    SCOPED_TRACE(c.text);
    dialogs.entries.clear();
    w.engine->runStep = 3;
    w.engine->ispStep = c.ispStep;
    w.engine->ArmDeviceWait(c.wait);
    w.engine->ShowException(internal);
    EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.text)});
    EXPECT_EQ(w.engine->runStep, 0);
    EXPECT_EQ(w.engine->deviceWait, engine::UpdateEngine::DeviceWait::None);
    EXPECT_FALSE(w.engine->tmDeviceWait.isActive());
  }
}

// The closing exchange's answer is a framed reply that reached the host after the 0x12 began to
// be written, whatever its code. A copy of an earlier reply that came before the write, or a report
// that is no framed reply, answers nothing. A reply that may have come after the write (read
// behind another report, so it came somewhere between its two times) is taken: the firmware
// answers only once.
TEST_F(AutomationTest, ClosingAnswerIsAFramedReplyThatCameAfterTheWrite) {
  using std::chrono::milliseconds;
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
  int oks = 0;
  QObject::connect(w.engine.get(), &engine::UpdateEngine::programOk, [&] { ++oks; });
  ASSERT_TRUE(WaitForPanel1(QStringLiteral("Detect Run HID")));
  w.engine->UseRunModeChannel();
  ASSERT_NE(w.engine->usbProc, nullptr);
  RunFor(20);  // the reports below, stamped shortly before the write, came after the opening
  w.engine->ispStep = engine::UpdateEngine::kIspIdle;  // as the DSP download leaves it
  w.engine->runStep = engine::UpdateEngine::kRunClosingDue;
  w.engine->tmRunStepTimer();
  ASSERT_TRUE(RunUntil([&] { return WriteCount() == 1 && w.engine->gate.WriteBeganAt().has_value(); }));
  ASSERT_GT(Writes()[0].size(), 6u);
  EXPECT_EQ(Writes()[0][6], 0x12);
  // When the write began: the firmware may answer before the write call returns.
  const std::chrono::steady_clock::time_point written = *w.engine->gate.WriteBeganAt();

  const auto report = [](std::vector<std::uint8_t> bytes) {
    bytes.resize(64, 0);
    return bytes;
  };
  const std::vector<std::uint8_t> noFrame(64, 0x5A);
  const std::vector<std::uint8_t> earlierCopy = report(FramedReply(0x12, {}));
  w.engine->HidCtlDeviceData(w.engine->hidDevice, 0, noFrame.data(), 64, written + milliseconds(1),
                     written + milliseconds(1));
  w.engine->HidCtlDeviceData(w.engine->hidDevice, 0, earlierCopy.data(), 64, written - milliseconds(2),
                     written - milliseconds(2));
  // The channel has delivered the copy (it takes it as the reply to its 0x12 and comes to rest).
  ASSERT_TRUE(RunUntil([&] { return !w.engine->usbProc->InFlight(); }));
  EXPECT_EQ(oks, 0);
  EXPECT_EQ(w.engine->deviceWait, engine::UpdateEngine::DeviceWait::ClosingReply);
  EXPECT_TRUE(dialogs.entries.empty());
  EXPECT_EQ(WriteCount(), 1u);

  const std::vector<std::uint8_t> answer = report(FramedReply(0x53, {}));
  w.engine->HidCtlDeviceData(w.engine->hidDevice, 0, answer.data(), 64, written - milliseconds(2),
                     written + milliseconds(3));
  ASSERT_TRUE(RunUntil([&] { return oks == 1; }));
  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral(" Program OK !! ")});
  EXPECT_EQ(w.engine->deviceWait, engine::UpdateEngine::DeviceWait::None);
  EXPECT_EQ(w.engine->runStep, 0);
  ASSERT_TRUE(RunUntil([&] { return WriteCount() == 2; }));
  EXPECT_EQ(Writes()[1][6], 0x04) << "code 4 follows the answer";
}

}  // namespace
}  // namespace varnel::testing
