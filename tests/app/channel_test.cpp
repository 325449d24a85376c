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
  emit w.engine->hidLogLine("hidden 1");
  w.HidData1Click();
  emit w.engine->hidLogLine("shown 1");
  emit w.engine->hidLogLine("shown 2");
  w.fmHidData->close();
  emit w.engine->hidLogLine("hidden 2");
  w.HidData1Click();
  emit w.engine->hidLogLine("shown 3");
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

// With the log open during an update, the engine's own lines reach the list: each report
// written ("W 00  ...") and each report taken ("R 00  ..."), in the order they happened.
TEST_F(ChannelWindowTest, LogWindowShowsTheTrafficOfAnUpdate) {
  sim::SimConfig config;
  config.zeroLatency = true;
  PlugSim(false, config);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  w.HidData1Click();
  QListWidget* list = w.fmHidData->hbHidData;
  w.bnSecurityClick();  // the exchange, the DSP download and the closing exchange
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  ASSERT_TRUE(outcomes[0].ok()) << outcomes[0].text.toStdString();
  ASSERT_TRUE(RunUntil([&] { return list->count() > 0; }, 2000));
  RunFor(100);
  // The first line is the exchange's first request (10 02 00, address 01, length 1, code
  // 0x10), answered by the firmware's framed reply (10 02 01 00 ...).
  ASSERT_GE(list->count(), 2);
  EXPECT_TRUE(list->item(0)->text().startsWith("W 00  10 02 00 01 01 10 "))
      << list->item(0)->text().toStdString();
  EXPECT_TRUE(list->item(1)->text().startsWith("R 00  10 02 01 00 ")) << list->item(1)->text().toStdString();
  int written = 0;
  int read = 0;
  for (int row = 0; row < list->count(); ++row) {
    const QString line = list->item(row)->text();
    written += line.startsWith("W 00  ") ? 1 : 0;
    read += line.startsWith("R 00  ") ? 1 : 0;
  }
  // Every request the device logged is in the list, and as many replies came back but for the
  // last command, which gets none.
  EXPECT_EQ(written, static_cast<int>(sim->RequestLog().size()));
  EXPECT_EQ(read + 1, written);
}

}  // namespace
}  // namespace varnel::testing
