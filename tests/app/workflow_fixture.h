// The workflow helpers, and the window's idle look.
#pragma once

#include <QProgressBar>
#include <QPushButton>
#include <QString>

#include "tests/app/app_fixture.h"
#include "tests/common/workflow_helpers.h"

namespace varnel::testing {

// The state the window is in when nothing runs: no update, grey, "Disconnect", progress 0.
inline void ExpectIdle(const app::TfmIsp& w) {
  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle);
  EXPECT_EQ(w.engine->CurrentUpdate(), engine::UpdateState{});
  EXPECT_EQ(w.StatusBarColor(), app::TfmIsp::StatusColor::clBtnFace);
  EXPECT_EQ(w.Panel0(), QStringLiteral("Disconnect"));
  EXPECT_EQ(w.pbProgress->value(), 0);
}

}  // namespace varnel::testing
