// The one-button update's tick by runStep, without a device: what each value does and what it
// leaves, and that every tick ends its own timer.
#include <cstdint>
#include <stdexcept>

#include <QPushButton>

#include "tests/app/workflow_fixture.h"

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
    w.runStep = c.before;
    w.mcuUpdating = 1;
    w.tmRunStep.start();
    w.tmRunStepTimer();
    EXPECT_FALSE(w.tmRunStep.isActive());
    EXPECT_EQ(w.runStep, c.after);
    EXPECT_EQ(w.mcuUpdating, c.mcuUpdatingAfter);
    EXPECT_EQ(w.usbProc, nullptr);
    EXPECT_FALSE(w.tmDspProgram.isActive());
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
  w.ShowException(internal);
  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("Program Error !!")});

  struct Case {
    TfmIsp::DeviceWait wait;
    std::int32_t ispStep;
    const char* text;
  };
  for (const Case c : {Case{TfmIsp::DeviceWait::SecurityReply, 1, "Dsp Program Error !!"},
                       Case{TfmIsp::DeviceWait::IspReply, 8, "Program Start Error !!"},
                       Case{TfmIsp::DeviceWait::ClosingReply, 1, "Program End Error !!"}}) {
    SCOPED_TRACE(c.text);
    dialogs.entries.clear();
    w.runStep = 3;
    w.ispStep = c.ispStep;
    w.ArmDeviceWait(c.wait, 5000);
    w.ShowException(internal);
    EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.text)});
    EXPECT_EQ(w.runStep, 0);
    EXPECT_EQ(w.deviceWait, TfmIsp::DeviceWait::None);
    EXPECT_FALSE(w.tmDeviceWait.isActive());
  }
}

}  // namespace
}  // namespace varnel::testing
