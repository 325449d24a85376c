// The diagnostic windows: the image listing in the program data window, the placement of the
// HID data window, the HID log, and the modal program data window.
#include <string>
#include <vector>

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QFontInfo>
#include <QFontMetrics>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QPushButton>
#include <QTimer>

#include "app/diag_windows.h"
#include "tests/app/app_fixture.h"
#include "tests/common/workflow_helpers.h"

namespace varnel::testing {
namespace {

using app::TfmIsp;

QString Shown(const TfmIsp& w) { return w.fmProgData->moShowCode->toPlainText(); }

class DiagnosticsTest : public AppFixture {};

TEST_F(DiagnosticsTest, ProgramDataWindowStartsAsDesigned) {
  TfmIsp& w = MakeWindow();
  EXPECT_EQ(w.fmProgData->windowTitle(), "Program Data");
  EXPECT_EQ(w.fmHidData->windowTitle(), "Hid Data");
  EXPECT_EQ(Shown(w), "Memo1");
  EXPECT_TRUE(w.fmProgData->moShowCode->font().fixedPitch());
  EXPECT_TRUE(w.fmProgData->moShowCode->isReadOnly());
  EXPECT_FALSE(w.fmProgData->isVisible());
  EXPECT_FALSE(w.fmHidData->isVisible());
}

// The listing as the window shows it: the images' listing with its lines separated by a bare
// line feed and no line feed after the last.
QString Listed(const std::uint8_t* bytes, std::int32_t length) {
  QString text = QString::fromStdString(images::ListImage(bytes, length, 0));
  text.remove(QLatin1Char('\r'));
  if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
  return text;
}

// Each image the engine loads during an update is listed in the program data window as it is
// loaded: the MCU image, then the DSP image.
TEST_F(DiagnosticsTest, ListsEachImageAsTheUpdateLoadsIt) {
  sim::SimConfig config;
  config.zeroLatency = true;
  PlugSim(false, config);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  w.fmProgData->show();  // the listing is laid out while its window is shown
  QStringList listings;  // what the window showed as each listing came
  QObject::connect(w.engine.get(), &engine::UpdateEngine::imageListed, &w,
                   [&](const QString&) { listings.append(Shown(w)); });
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  ASSERT_TRUE(outcomes[0].ok()) << outcomes[0].text.toStdString();

  const std::vector<std::uint8_t> mcu = ExpectedMcuImage(SmallTables());
  std::vector<std::uint8_t> dsp(images::kImageBufferSize);
  const std::int32_t dspLength =
      images::BuildDspImage(SmallTables().dspProgramWords, dsp.data(), dsp.size());
  ASSERT_EQ(listings.size(), 2);
  EXPECT_EQ(listings[0], Listed(mcu.data(), static_cast<std::int32_t>(mcu.size())));
  EXPECT_EQ(listings[1], Listed(dsp.data(), dspLength));
  EXPECT_TRUE(listings[0].startsWith("00000000  03 0A 11 18 "));
  EXPECT_EQ(listings[0].count(QLatin1Char('\n')), 150 / 16);  // ten lines, the last one short
  EXPECT_EQ(Shown(w), listings[1]);
}

// While the Program Data window is hidden no listing is laid out in it; shown, it holds the last
// one.
TEST_F(DiagnosticsTest, ListingIsLaidOutWhenItsWindowIsShown) {
  TfmIsp& w = MakeWindow();
  const std::uint8_t first[] = {0x01, 0x02};
  const std::uint8_t last[] = {0xAA, 0xBB, 0xCC};
  emit w.engine->imageListed(Listed(first, 2));
  emit w.engine->imageListed(Listed(last, 3));
  ASSERT_FALSE(w.fmProgData->isVisible());
  EXPECT_EQ(Shown(w), "Memo1");  // still what the form holds
  w.fmProgData->show();
  EXPECT_EQ(Shown(w), Listed(last, 3));
  emit w.engine->imageListed(Listed(first, 2));  // shown: laid out at once
  EXPECT_EQ(Shown(w), Listed(first, 2));
  w.fmProgData->hide();
}

// A firmware image whose records claim more bytes than the image buffer holds (records that
// cover the same addresses each count) is refused before anything is sent: it is not listed,
// the user is told, and the device gets nothing.
TEST_F(DiagnosticsTest, ImageLongerThanTheBufferIsNeitherListedNorSent) {
  // 4481 records of 16 bytes, all at address 0: 71696 bytes counted, more than the buffer.
  static const std::string record = ":10000000" + std::string(32, '0') + "F0";
  static const std::vector<const char*> lines = [] {
    std::vector<const char*> l(images::kImageBufferSize / 16 + 1, record.c_str());
    l.push_back(":00000001FF");
    return l;
  }();
  images::ImageTables tables = SmallTables();
  tables.mcuHexLines = lines;
  sim::SimConfig config;
  config.zeroLatency = true;
  PlugSim(false, config);
  TfmIsp& w = MakeWindow(&tables);
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  w.btnStartProgram->click();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].reason, engine::EndReason::BadImage);
  EXPECT_EQ(outcomes[0].phase, engine::Phase::Idle);
  EXPECT_EQ(dialogs.Texts(), QStringList{"Firmware Image Error !!"});
  EXPECT_EQ(Shown(w), "Memo1");
  RunFor(200);
  EXPECT_TRUE(sim->RequestLog().empty());
  EXPECT_TRUE(w.btnStartProgram->isEnabled());
}

// The window follows the placement rule with its real frame. The offscreen screen, 800x600, has
// no room for the whole window beside the main window: it goes below it, at its width and cut
// to the height left there, and the main window stays uncovered. BesideTheMainWindowAndOnTheScreen
// covers the other cases.
TEST_F(DiagnosticsTest, HidDataWindowOpensBesideTheMainWindow) {
  TfmIsp& w = MakeWindow();
  w.show();
  w.move(100, 20);
  RunFor(20);
  w.HidData1Click();
  RunFor(20);
  ASSERT_TRUE(w.fmHidData->isVisible());
  EXPECT_FALSE(w.fmHidData->isModal());
  const QRect main = w.frameGeometry();
  const QRect desk = w.screen()->availableGeometry();
  const QSize margins = w.fmHidData->frameGeometry().size() - w.fmHidData->size();
  const QRect expected = app::BesideOnScreen(main, QSize(654, 545) + margins, desk);
  EXPECT_EQ(w.fmHidData->frameGeometry(), expected);
  EXPECT_TRUE(desk.contains(w.fmHidData->frameGeometry()));
  EXPECT_FALSE(w.fmHidData->frameGeometry().intersects(main));
  EXPECT_EQ(w.fmHidData->width(), 654);
}

// The program data window follows the same rule; it used to open centred on the main window,
// over its button.
TEST_F(DiagnosticsTest, ProgramDataWindowOpensBesideTheMainWindow) {
  TfmIsp& w = MakeWindow();
  w.show();
  w.move(100, 20);
  RunFor(20);
  QRect placed;
  QSize size;
  QTimer::singleShot(0, &w, [&] {
    placed = w.fmProgData->frameGeometry();
    size = w.fmProgData->size();
    w.fmProgData->accept();
  });
  w.Memory1Click();
  const QRect main = w.frameGeometry();
  const QRect desk = w.screen()->availableGeometry();
  const QRect expected = app::BesideOnScreen(main, QSize(654, 545) + (placed.size() - size), desk);
  EXPECT_EQ(placed, expected);
  EXPECT_TRUE(desk.contains(placed));
  EXPECT_FALSE(placed.intersects(main));
}

// The placement rule and the screen: beside the main window where the window fits whole (right,
// left, below, above), else cut to the largest room beside it, else kept whole and pushed inside;
// never larger than the usable area nor outside it. Screens are in logical pixels: a 1280x800
// screen at scale factor 2 is 640x400.
TEST(HidDataPlacementTest, BesideTheMainWindowAndOnTheScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize size(656, 570);
  struct Case {
    const char* name;
    QRect mainFrame;
    QRect screen;
    QRect expected;
    bool coversMain;
  };
  const Case cases[] = {
      {"room on the right", QRect(100, 80, 417, 154), screen, QRect(527, 80, 656, 570), false},
      {"right edge exactly", QRect(1920 - 656 - 10 - 417, 80, 417, 154), screen,
       QRect(1920 - 656, 80, 656, 570), false},
      {"no room on the right, room on the left", QRect(1400, 200, 417, 154), screen,
       QRect(1400 - 10 - 656, 200, 656, 570), false},
      {"room on neither side, room below", QRect(400, 50, 417, 154), QRect(0, 0, 1280, 1024),
       QRect(400, 214, 656, 570), false},
      {"room above only", QRect(400, 850, 417, 154), QRect(0, 0, 1280, 1024),
       QRect(400, 840 - 570, 656, 570), false},
      {"below, pushed inside on the right", QRect(650, 50, 417, 154), QRect(0, 0, 1280, 1024),
       QRect(1280 - 656, 214, 656, 570), false},
      {"no whole fit: cut to the largest room (below)", QRect(500, 100, 417, 154),
       QRect(0, 0, 1280, 800), QRect(500, 264, 656, 536), false},
      {"bottom would be off the screen", QRect(100, 900, 417, 154), screen,
       QRect(527, 1080 - 570, 656, 570), false},
      {"main window above the usable area", QRect(100, -50, 417, 154), screen,
       QRect(527, 0, 656, 570), false},
      {"taller than the screen", QRect(0, 0, 417, 154), QRect(0, 24, 1280, 500),
       QRect(427, 24, 656, 500), false},
      {"second screen on the right", QRect(2000, 100, 417, 154), QRect(1920, 0, 1280, 1024),
       QRect(2427, 100, 656, 570), false},
      {"1280x800 at scale 2, main window top left: below, cut", QRect(0, 0, 417, 154),
       QRect(0, 0, 640, 400), QRect(0, 164, 640, 236), false},
      {"1280x800 at scale 2 with a panel, main window bottom right: above, cut",
       QRect(223, 246, 417, 154), QRect(0, 27, 640, 373), QRect(0, 27, 640, 209), false},
      {"1280x800 at scale 2, main window in the middle: no room, the whole screen",
       QRect(112, 123, 417, 154), QRect(0, 0, 640, 400), QRect(0, 0, 640, 400), true},
      {"1920x1080 at scale 1.5", QRect(40, 40, 417, 154), QRect(0, 0, 1280, 720),
       QRect(467, 40, 656, 570), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QRect placed = app::BesideOnScreen(c.mainFrame, size, c.screen);
    EXPECT_EQ(placed, c.expected);
    EXPECT_TRUE(c.screen.contains(placed));
    EXPECT_EQ(placed.intersects(c.mainFrame), c.coversMain);
  }
  // No screen known: on the right at the size asked for.
  EXPECT_EQ(app::BesideOnScreen(QRect(100, 80, 417, 154), size, QRect()),
            QRect(527, 80, 656, 570));
}

TEST_F(DiagnosticsTest, HidDataWindowStaysOnTheMainWindowsScreen) {
  TfmIsp& w = MakeWindow();
  w.show();
  const QRect desk = w.screen()->availableGeometry();
  w.move(desk.right() - w.frameGeometry().width() - 5, desk.bottom() - w.frameGeometry().height());
  RunFor(20);
  w.HidData1Click();
  RunFor(20);
  ASSERT_TRUE(w.fmHidData->isVisible());
  EXPECT_TRUE(desk.contains(w.fmHidData->frameGeometry()))
      << "screen " << desk.x() << "," << desk.y() << " " << desk.width() << "x" << desk.height();
}

// Lines appended while the log window is visible, after the batch has reached the list.
void AppendShown(TfmIsp& w, const QStringList& lines) {
  for (const QString& line : lines) {
    emit w.engine->hidLogLine(line);
  }
  const int expected = w.fmHidData->hbHidData->count() + static_cast<int>(lines.size());
  RunUntil([&] { return w.fmHidData->hbHidData->count() == expected; }, 2000);
}

QString ReportLine(const char* prefix, int bytes) {
  QString line = QString::fromLatin1(prefix);
  for (int i = 0; i < bytes; ++i) {
    line += QStringLiteral("%1 ").arg(i & 0xFF, 2, 16, QLatin1Char('0')).toUpper();
  }
  return line;
}

// Whole lines in a fixed-width font: a short first line does not make the long reports after
// it narrower, and the list scrolls sideways to their last byte.
TEST_F(DiagnosticsTest, HidLogShowsWholeLinesInFixedWidth) {
  TfmIsp& w = MakeWindow();
  w.show();
  w.HidData1Click();
  QListWidget* list = w.fmHidData->hbHidData;
  const QStringList lines = {ReportLine("W 00  ", 8), ReportLine("W 00  ", 70),
                             ReportLine("R 00  ", 64)};
  AppendShown(w, lines);
  ASSERT_EQ(list->count(), 3);
  EXPECT_TRUE(QFontInfo(list->font()).fixedPitch());
  EXPECT_EQ(list->textElideMode(), Qt::ElideNone);
  const QFontMetrics metrics(list->font());
  for (int row = 0; row < list->count(); ++row) {
    SCOPED_TRACE(row);
    EXPECT_EQ(list->item(row)->text(), lines[row]);
    EXPECT_GE(list->visualItemRect(list->item(row)).width(), metrics.horizontalAdvance(lines[row]));
    EXPECT_EQ(list->visualItemRect(list->item(row)).height(), 13);
  }
  QScrollBar* sideways = list->horizontalScrollBar();
  EXPECT_GT(sideways->maximum(), 0);
  sideways->setValue(sideways->maximum());
  // Scrolled to the end, the 70th byte of the written packet is inside the view.
  const QRect longest = list->visualItemRect(list->item(1));
  EXPECT_LE(longest.left() + metrics.horizontalAdvance(lines[1]), list->viewport()->width());
  // New lines while the user reads the ends of the lines: the newest line is selected, and the
  // view stays scrolled where the user put it.
  const int scrolled = sideways->value();
  AppendShown(w, {ReportLine("W 00  ", 70), ReportLine("R 00  ", 64)});
  RunFor(100);
  EXPECT_EQ(list->currentRow(), 4);
  EXPECT_EQ(sideways->value(), scrolled);
}

// Selected lines go to the clipboard whole and in list order, and new lines do not take the
// selection away from the user while the log runs; selecting the newest line follows the log
// again.
TEST_F(DiagnosticsTest, HidLogCopiesSelectedLinesAndKeepsTheSelection) {
  TfmIsp& w = MakeWindow();
  w.show();
  w.HidData1Click();
  QListWidget* list = w.fmHidData->hbHidData;
  AppendShown(w, {ReportLine("W 00  ", 70), QStringLiteral("R 00  01 "), ReportLine("R 00  ", 64)});
  EXPECT_EQ(list->currentRow(), 2);
  ASSERT_EQ(list->selectedItems().size(), 1);

  list->clearSelection();
  list->item(2)->setSelected(true);
  list->item(0)->setSelected(true);
  w.fmHidData->copyAction->trigger();
  EXPECT_EQ(QApplication::clipboard()->text(),
            ReportLine("W 00  ", 70) + "\n" + ReportLine("R 00  ", 64) + "\n");

  list->setCurrentRow(1, QItemSelectionModel::ClearAndSelect);
  AppendShown(w, {QStringLiteral("W 00  02 "), QStringLiteral("R 00  03 ")});
  EXPECT_EQ(list->currentRow(), 1);
  ASSERT_EQ(list->selectedItems().size(), 1);
  EXPECT_EQ(list->selectedItems().front()->text(), "R 00  01 ");

  list->setCurrentRow(list->count() - 1, QItemSelectionModel::ClearAndSelect);
  AppendShown(w, {QStringLiteral("W 00  04 ")});
  EXPECT_EQ(list->currentRow(), list->count() - 1);
  ASSERT_EQ(list->selectedItems().size(), 1);
  EXPECT_EQ(list->selectedItems().front()->text(), "W 00  04 ");
}

TEST_F(DiagnosticsTest, MemoryItemShowsTheLastListingModally) {
  TfmIsp& w = MakeWindow();
  w.show();
  const std::vector<std::uint8_t> bytes = {0x41, 0x42};
  emit w.engine->imageListed(Listed(bytes.data(), 2));
  bool wasModal = false;
  QString shownThen;
  QTimer::singleShot(0, &w, [&] {
    wasModal = w.fmProgData->isVisible() && w.fmProgData->isModal();
    shownThen = Shown(w);
    w.fmProgData->accept();
  });
  w.Memory1Click();  // returns once the window has been closed
  EXPECT_TRUE(wasModal);
  EXPECT_TRUE(shownThen.startsWith("00000000  41 42 "));
  EXPECT_FALSE(w.fmProgData->isVisible());
}

}  // namespace
}  // namespace varnel::testing
