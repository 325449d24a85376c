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

// Where the frame of a diagnostic window goes, given the usable area of the screen that shows
// the main window (`screen`, in the same logical pixels as the rest: 640x400 on a 1280x800
// screen at scale factor 2), the main window's frame and the frame size the window wants.
// The window is never larger than the screen and never leaves it. It goes beside the main
// window, so as not to cover its button, at the first place where it fits whole: right of it (10
// pixels apart, tops level), left of it, below it, above it (left edges level), each moved
// inside the screen along the main window's edge. Where it fits nowhere whole, it goes where it
// keeps the largest part of its size, cut to that room, if that part is at least 320x200 (or
// its own size where that is smaller); on a screen with no such room beside the main window it
// keeps its size (cut to the screen) and is pushed inside the screen from its place on the
// right. With no screen (an invalid `screen`) it goes on the right at its size. Returns the
// frame rectangle.
QRect BesideOnScreen(const QRect& mainFrame, const QSize& frameSize, const QRect& screen);

}  // namespace varnel::app
