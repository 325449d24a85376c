// The workflow helpers, and the window's idle look.
#pragma once

#include <QPushButton>
#include <QString>

#include "tests/app/app_fixture.h"
#include "tests/common/workflow_helpers.h"

namespace varnel::testing {

// The state the window is in when nothing runs: no channel, grey, "Disconnect", progress 0.
inline void ExpectIdle(const app::TfmIsp& w) {
  EXPECT_EQ(w.engine->usbProc, nullptr);
  EXPECT_EQ(w.StatusBarColor(), app::TfmIsp::StatusColor::clBtnFace);
  EXPECT_EQ(w.Panel0(), QStringLiteral("Disconnect"));
  EXPECT_EQ(w.engine->ispStep, 1);
}

}  // namespace varnel::testing
