// The window's side of the channel: the HID log window shows the engine's log lines.
#include <QListWidget>
#include <QObject>
#include <QString>
#include <QStringList>

#include "app/diag_windows.h"
#include "tests/app/app_fixture.h"

namespace varnel::testing {
namespace {

using app::TfmIsp;

class ChannelWindowTest : public AppFixture {
 protected:
  QStringList lines;  // every HID log line of the engine, as another listener gets them
};

// The log window stores lines only while it is visible; the newest line is selected. Another
// listener of the engine's lines gets every line whether the window listens or not.
TEST_F(ChannelWindowTest, LogWindowStoresLinesOnlyWhileVisible) {
  TfmIsp& w = MakeWindow();
  QObject::connect(w.engine.get(), &engine::UpdateEngine::hidLogLine, &w,
                   [this](const QString& l) { lines.push_back(l); });
  QListWidget* list = w.fmHidData->hbHidData;
  w.engine->AppendHidLog("hidden 1");
  w.HidData1Click();
  w.engine->AppendHidLog("shown 1");
  w.engine->AppendHidLog("shown 2");
  w.fmHidData->close();
  w.engine->AppendHidLog("hidden 2");
  w.HidData1Click();
  w.engine->AppendHidLog("shown 3");
  // Lines reach the list in batches; what was decided at append time holds.
  ASSERT_TRUE(RunUntil([&] { return list->count() >= 3; }, 2000));
  RunFor(100);
  ASSERT_EQ(list->count(), 3);
  EXPECT_EQ(list->item(0)->text(), "shown 1");
  EXPECT_EQ(list->item(1)->text(), "shown 2");
  EXPECT_EQ(list->item(2)->text(), "shown 3");
  EXPECT_EQ(list->currentRow(), 2);
  EXPECT_EQ(lines.size(), 5);  // every line is still reported
}

}  // namespace
}  // namespace varnel::testing
