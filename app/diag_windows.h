// The two diagnostic windows: the HID report log and the listing of the image being programmed.
// Both are created hidden with the main window and are opened only from its hidden menu items.
#pragma once

#include <QDialog>
#include <QWidget>

class QListWidget;
class QPlainTextEdit;

namespace varnel::app {

// "Hid Data": one list box with a line per HID report written or accepted.
class TfmHidData : public QWidget {
  Q_OBJECT

 public:
  explicit TfmHidData(QWidget* mainWindow);

  QListWidget* hbHidData = nullptr;
};

// "Program Data": a monospaced multi-line edit holding the hex listing of the last image.
class TfmProgData : public QDialog {
  Q_OBJECT

 public:
  explicit TfmProgData(QWidget* mainWindow);

  QPlainTextEdit* moShowCode = nullptr;
};

// Centres `window` on `over` (its frame on the other's frame).
void CentreOn(QWidget* window, const QWidget* over);

}  // namespace varnel::app
