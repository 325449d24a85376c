// The one-button update's tick by runStep, without a device: what each value does and what it
// leaves, and that every tick ends its own timer.
#include <cstdint>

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
    const char* dialog;  // empty: none
  };
  const Case cases[] = {
      {3, 2, ""},  // the exchange is due; nothing else
      {2, 1, ""},  // Dsp Prog pressed (no device: it does nothing), then 1
      {0, 0, ""},  // a download started by hand ends here
      {7, 7, ""},
      // The closing exchange with no channel: not reported as done, the automation reset.
      {1, 0, "Program End Error !!"},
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
    EXPECT_EQ(w.mcuUpdating, c.before == 1 ? 0 : 1);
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

}  // namespace
}  // namespace varnel::testing
