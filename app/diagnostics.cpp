// The diagnostic windows as the main window drives them: the HID report log and the listing of
// the image being programmed.
#include <algorithm>
#include <string>

#include <QListWidget>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>

#include "app/diag_windows.h"
#include "app/tfm_isp.h"
#include "images/images.h"

namespace varnel::app {

namespace {

// Appending to a visible list costs a layout pass that grows with the list; lines arriving at
// up to a thousand per second are added in batches so the user-interface thread keeps up with
// the device.
constexpr int kHidLogBatchMs = 50;

// Places a diagnostic window by BesideOnScreen on the screen that shows the main window, at
// the size it has (the user may have resized it). The client area is placed, before the window
// is shown, with the frame taken into account: moved after showing, the window landed one title
// bar too high and a border too far left, as its frame was not yet known. A window the window
// manager has not framed yet is taken to get the main window's frame.
void PlaceBesideMainWindow(QWidget* window, const QWidget* mainWindow) {
  const QRect outer = mainWindow->frameGeometry();
  const QRect frame = window->frameGeometry();
  QPoint clientOffset = window->geometry().topLeft() - frame.topLeft();
  QSize margins = frame.size() - window->size();
  if (frame.size() == window->size()) {
    clientOffset = mainWindow->geometry().topLeft() - outer.topLeft();
    margins = outer.size() - mainWindow->size();
  }
  const QScreen* shown = mainWindow->screen();
  const QRect place = BesideOnScreen(outer, window->size() + margins,
                                     shown != nullptr ? shown->availableGeometry() : QRect());
  window->setGeometry(QRect(place.topLeft() + clientOffset, place.size() - margins));
}

}  // namespace

void TfmIsp::Memory1Click() {
  PlaceBesideMainWindow(fmProgData.get(), this);
  fmProgData->exec();
}

void TfmIsp::HidData1Click() {
  PlaceBesideMainWindow(fmHidData.get(), this);
  fmHidData->show();
  fmHidData->raise();
}

void TfmIsp::AppendHidLog(const QString& line) {
  emit hidLogLine(line);
  // Whether the line is kept is decided now; it reaches the list with the next batch.
  if (!fmHidData->isVisible()) {
    return;
  }
  pendingHidLog.append(line);
  if (hidLogFlush == nullptr) {
    hidLogFlush = new QTimer(this);
    hidLogFlush->setSingleShot(true);
    hidLogFlush->setInterval(kHidLogBatchMs);
    connect(hidLogFlush, &QTimer::timeout, this, [this] { FlushHidLog(); });
  }
  if (!hidLogFlush->isActive()) {
    hidLogFlush->start();
  }
}

void TfmIsp::FlushHidLog() {
  if (pendingHidLog.isEmpty()) {
    return;
  }
  fmHidData->AddLines(pendingHidLog);
  pendingHidLog.clear();
}

void TfmIsp::ListImage(const std::uint8_t* bytes, std::int32_t length, std::uint32_t baseAddress) {
  // The image length may announce more than the buffer holds (overlapping HEX records are
  // counted twice): the listing of the window's own buffer never reads beyond it.
  if (bytes == imageBuffer.data()) {
    length = static_cast<std::int32_t>(
        std::min<std::int64_t>(length, static_cast<std::int64_t>(imageBuffer.size())));
  }
  std::string listing = images::ListImage(bytes, length, baseAddress);
  // The edit control separates lines with a bare line feed.
  listing.erase(std::remove(listing.begin(), listing.end(), '\r'), listing.end());
  if (!listing.empty() && listing.back() == '\n') {
    listing.pop_back();
  }
  fmProgData->moShowCode->setPlainText(QString::fromLatin1(listing.data(),
                                                           static_cast<qsizetype>(listing.size())));
}

}  // namespace varnel::app
