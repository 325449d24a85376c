// The diagnostic windows as the main window drives them: the HID report log and the listing of
// the image being programmed.
#include <QEvent>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QScreen>
#include <QTimer>

#include "app/diag_windows.h"
#include "app/tfm_isp.h"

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

void TfmIsp::ListenToHidLog(bool listen) {
  if (listen == static_cast<bool>(hidLogConnection)) {
    return;
  }
  if (listen) {
    hidLogConnection = connect(engine.get(), &engine::UpdateEngine::hidLogLine, this,
                               [this](const QString& line) { AppendHidLog(line); });
  } else {
    disconnect(hidLogConnection);
    hidLogConnection = {};
  }
}

bool TfmIsp::eventFilter(QObject* watched, QEvent* event) {
  if (!shutDown && fmProgData && watched == fmProgData.get() && event->type() == QEvent::Show) {
    ApplyListing();
  }
  if (!shutDown && fmHidData && watched == fmHidData.get() &&
      (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
    // A minimised window gets a hide event but stays visible: its state, not the event, counts.
    ListenToHidLog(fmHidData->isVisible());
  }
  return QMainWindow::eventFilter(watched, event);
}

void TfmIsp::AppendHidLog(const QString& line) {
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

void TfmIsp::ShowListing(const QString& listing) {
  pendingListing = listing;
  listingPending = true;
  if (fmProgData->isVisible()) {
    ApplyListing();
  }
}

void TfmIsp::ApplyListing() {
  if (!listingPending) {
    return;
  }
  listingPending = false;
  fmProgData->moShowCode->setPlainText(pendingListing);
  pendingListing.clear();
}

}  // namespace varnel::app
