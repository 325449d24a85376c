// The two diagnostic windows: the HID report log and the listing of the image being programmed.
// Both are created hidden with the main window and are opened only from its hidden menu items.
#pragma once

#include <QDialog>
#include <QRect>
#include <QStringList>
#include <QWidget>

class QAction;
class QListWidget;
class QPlainTextEdit;

namespace varnel::app {

// "Hid Data": one list box with a line per HID report written or accepted. Lines are shown
// whole in a fixed-width font (the columns of bytes line up), with a horizontal scroll bar
// for the long ones; selected lines can be copied (Ctrl+C or the context menu).
class TfmHidData : public QWidget {
  Q_OBJECT

 public:
  explicit TfmHidData(QWidget* mainWindow);

  // Adds the lines at the end. While the newest line is the selected one (or nothing is
  // selected) the new last line becomes the selected item, so the newest line stays in view;
  // a selection the user made elsewhere, and the place the user scrolled to, are kept.
  void AddLines(const QStringList& lines);
  // The selected lines in list order, one per line, to the clipboard.
  void CopySelection() const;
  QString SelectedText() const;

  QListWidget* hbHidData = nullptr;
  QAction* copyAction = nullptr;
};

// "Program Data": a monospaced, read-only multi-line edit holding the hex listing of the last
// image.
class TfmProgData : public QDialog {
  Q_OBJECT

 public:
  explicit TfmProgData(QWidget* mainWindow);

  QPlainTextEdit* moShowCode = nullptr;
};

// Centres `window` on `over` (its frame on the other's frame).
void CentreOn(QWidget* window, const QWidget* over);

// Where the frame of a window of `frameSize` goes beside a main window whose frame is
// `mainFrame`: left edge 10 pixels right of the main window's right edge, tops level. On a
// screen whose usable area `screen` has no room there, it goes 10 pixels left of the main
// window instead if it fits there, and is otherwise pushed inside the screen; a window taller
// than the screen is cut to its height. Returns the frame rectangle.
QRect BesideOnScreen(const QRect& mainFrame, const QSize& frameSize, const QRect& screen);

}  // namespace varnel::app
