// The diagnostic windows: the image listing in the program data window, the placement of the
// HID data window, and the modal program data window.
#include <QListWidget>
#include <QPlainTextEdit>
#include <QTimer>

#include "app/diag_windows.h"
#include "tests/app/app_fixture.h"

namespace varnel::testing {
namespace {

using app::TfmIsp;

// Checks what the diagnostic windows display and how they open. The tests build a main window
// through the fixture, call its listing or click handlers directly, and compare the memo's plain
// text, which this helper reads, or the window's state and position. A listing stays in the memo
// until the next one replaces it, so the modal test can fill it before the window is opened.
QString Shown(const TfmIsp& w) { return w.fmProgData->moShowCode->toPlainText(); }

class DiagnosticsTest : public AppFixture {};

TEST_F(DiagnosticsTest, ProgramDataWindowStartsAsDesigned) {
  TfmIsp& w = MakeWindow();
  EXPECT_EQ(w.fmProgData->windowTitle(), "Program Data");
  EXPECT_EQ(w.fmHidData->windowTitle(), "Hid Data");
  EXPECT_EQ(Shown(w), "Memo1");
  EXPECT_TRUE(w.fmProgData->moShowCode->font().fixedPitch());
  EXPECT_FALSE(w.fmProgData->isVisible());
  EXPECT_FALSE(w.fmHidData->isVisible());
}

TEST_F(DiagnosticsTest, ListingOfBuffers) {
  TfmIsp& w = MakeWindow();
  // Each line is an eight-digit address, two spaces, three characters per byte, then "; " and the
  // characters.
  const std::string fullLine =
      "00000010  40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F ; @ABCDEFGHIJKLMNO";
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::int32_t length;
    std::uint32_t base;
    std::string expected;
  };
  std::vector<std::uint8_t> sixteen(16);
  for (int i = 0; i < 16; ++i) sixteen[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(0x40 + i);
  // A short line is padded by three spaces per missing byte so the text column stays aligned: 3
  // bytes leave 13 * 3 = 39 spaces, 6 bytes leave 10 * 3 = 30. Only 0x20 to 0x7E appear as
  // themselves; 0x1F, 0x7F, 0x80 and 0xFF become dots. The zero-length case follows a non-empty
  // listing, so its empty result also shows that old text is cleared.
  const Case cases[] = {
      {"three bytes", {0x41, 0x42, 0x0A}, 3, 0,
       "00000000  41 42 0A " + std::string(39, ' ') + "; AB."},
      {"one full line, no padding", sixteen, 16, 0x10, fullLine},
      {"non-printing bytes", {0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF}, 6, 0xFFFFFFF0u,
       "FFFFFFF0  1F 20 7E 7F 80 FF " + std::string(30, ' ') + "; . ~..."},
      {"zero length", {0x41}, 0, 0, ""},
      {"negative length", {0x41}, -5, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    w.ListImage(c.bytes.data(), c.length, c.base);
    EXPECT_EQ(Shown(w).toStdString(), c.expected);
  }
}

// The listing of the window's own buffer stops at the buffer's end even when the image length
// claims more (overlapping HEX records are counted twice).
TEST_F(DiagnosticsTest, ListingNeverReadsBeyondTheImageBuffer) {
  TfmIsp& w = MakeWindow();
  w.imageBuffer.fill(0x55);
  w.imageLength = static_cast<std::int32_t>(w.imageBuffer.size()) + 4096;
  w.ListImage(w.imageBuffer.data(), w.imageLength, 0);
  const QString text = Shown(w);
  // The last line has no newline after it, hence the extra one.
  const qsizetype lineCount = text.count(QLatin1Char('\n')) + 1;
  EXPECT_EQ(lineCount, static_cast<qsizetype>(w.imageBuffer.size() / 16));
  EXPECT_TRUE(text.endsWith("; UUUUUUUUUUUUUUUU"));
  // The last line starts 16 bytes before the end, so this address fixes the buffer at 0x11800
  // bytes, or 4480 lines.
  EXPECT_TRUE(text.section('\n', -1).startsWith("000117F0  "));
}

TEST_F(DiagnosticsTest, HidDataWindowOpensBesideTheMainWindow) {
  TfmIsp& w = MakeWindow();
  w.show();
  w.move(100, 80);
  RunFor(20);
  w.HidData1Click();
  RunFor(20);
  ASSERT_TRUE(w.fmHidData->isVisible());
  EXPECT_FALSE(w.fmHidData->isModal());
  const QRect main = w.frameGeometry();
  EXPECT_EQ(w.fmHidData->frameGeometry().topLeft(), QPoint(main.x() + main.width() + 10, main.y()));
}

TEST_F(DiagnosticsTest, MemoryItemShowsTheLastListingModally) {
  TfmIsp& w = MakeWindow();
  w.show();
  const std::vector<std::uint8_t> bytes = {0x41, 0x42};
  w.ListImage(bytes.data(), 2, 0);
  bool wasModal = false;
  QString shownThen;
  // Queued before the click because Memory1Click blocks: the callback runs inside the modal
  // window's event loop, records what it sees and closes the window so the call can return.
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
