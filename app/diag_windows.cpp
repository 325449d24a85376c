// The diagnostic windows. Their captions, texts and object names are kept verbatim.
#include "app/diag_windows.h"

#include <algorithm>

#include <QAction>
#include <QClipboard>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeySequence>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace varnel::app {

namespace {

// Both windows open at this size and may be resized.
constexpr int kWindowWidth = 654;
constexpr int kWindowHeight = 545;

constexpr int kLogItemHeight = 13;
constexpr int kBesideGap = 10;
// The least a diagnostic window is cut to for a place beside the main window.
constexpr int kBesideMinWidth = 320;
constexpr int kBesideMinHeight = 200;

// The listing font, or the nearest monospaced one this machine has.
QFont ListingFont(int pixelSize) {
  QFont font;
  font.setFamilies(QStringList{QStringLiteral("Arial monospaced for SAP"),
                               QStringLiteral("DejaVu Sans Mono"),
                               QStringLiteral("Liberation Mono"), QStringLiteral("Monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPixelSize(pixelSize);
  return font;
}

// Item size of the log list, without a style sheet (which would make every append re-style
// the whole list): 13 pixels high, and as wide as the widest line so far. The list asks only
// its first item for the size of all (uniform sizes keep appending cheap however long the
// log grows), so the width is the log's, not the item's.
class LogItemDelegate : public QStyledItemDelegate {
 public:
  explicit LogItemDelegate(QObject* parent) : QStyledItemDelegate(parent) {}
  void SetWidest(int widest) { widest_ = widest; }
  int Widest() const { return widest_; }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(kLogItemHeight);
    size.setWidth(std::max(size.width(), widest_));
    return size;
  }

 private:
  int widest_ = 0;
};

}  // namespace

TfmHidData::TfmHidData(QWidget* mainWindow) : QWidget(mainWindow, Qt::Window) {
  setObjectName(QStringLiteral("fmHidData"));
  setWindowTitle(QStringLiteral("Hid Data"));
  resize(kWindowWidth, kWindowHeight);
  hbHidData = new QListWidget(this);
  hbHidData->setObjectName(QStringLiteral("hbHidData"));
  // Every item is one whole line 13 pixels high, never cut short: a report of 64 or 70 bytes
  // is wider than the window and scrolls sideways.
  hbHidData->setFont(ListingFont(12));
  hbHidData->setUniformItemSizes(true);
  hbHidData->setItemDelegate(new LogItemDelegate(hbHidData));
  hbHidData->setTextElideMode(Qt::ElideNone);
  hbHidData->setWordWrap(false);
  hbHidData->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  hbHidData->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  hbHidData->setSelectionMode(QAbstractItemView::ExtendedSelection);
  copyAction = new QAction(QStringLiteral("Copy"), hbHidData);
  copyAction->setObjectName(QStringLiteral("copyAction"));
  copyAction->setShortcut(QKeySequence::Copy);
  copyAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(copyAction, &QAction::triggered, this, [this] { CopySelection(); });
  hbHidData->addAction(copyAction);
  auto* selectAll = new QAction(QStringLiteral("Select All"), hbHidData);
  selectAll->setShortcut(QKeySequence::SelectAll);
  selectAll->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  connect(selectAll, &QAction::triggered, hbHidData, &QListWidget::selectAll);
  hbHidData->addAction(selectAll);
  hbHidData->setContextMenuPolicy(Qt::ActionsContextMenu);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(hbHidData);
}

void TfmHidData::AddLines(const QStringList& lines) {
  if (lines.isEmpty()) {
    return;
  }
  const int last = hbHidData->count() - 1;
  const QList<QListWidgetItem*> selected = hbHidData->selectedItems();
  const bool follow = selected.isEmpty() ||
                      (selected.size() == 1 && hbHidData->row(selected.front()) == last);
  auto* delegate = static_cast<LogItemDelegate*>(hbHidData->itemDelegate());
  const QFontMetrics metrics(hbHidData->font());
  int widest = delegate->Widest();
  for (const QString& line : lines) {
    widest = std::max(widest, metrics.horizontalAdvance(line) + 2 * metrics.averageCharWidth());
  }
  delegate->SetWidest(widest);
  hbHidData->addItems(lines);
  if (follow) {
    // The newest line in view, and the only one selected.
    hbHidData->setCurrentRow(hbHidData->count() - 1, QItemSelectionModel::ClearAndSelect);
  }
}

QString TfmHidData::SelectedText() const {
  QList<int> rows;
  for (const QListWidgetItem* item : hbHidData->selectedItems()) {
    rows.append(hbHidData->row(item));
  }
  std::sort(rows.begin(), rows.end());
  QStringList lines;
  lines.reserve(rows.size());
  for (int row : rows) {
    lines.append(hbHidData->item(row)->text());
  }
  return lines.isEmpty() ? QString() : lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

void TfmHidData::CopySelection() const {
  const QString text = SelectedText();
  if (!text.isEmpty()) {
    QGuiApplication::clipboard()->setText(text);
  }
}

TfmProgData::TfmProgData(QWidget* mainWindow) : QDialog(mainWindow) {
  setObjectName(QStringLiteral("fmProgData"));
  setWindowTitle(QStringLiteral("Program Data"));
  resize(kWindowWidth, kWindowHeight);
  moShowCode = new QPlainTextEdit(this);
  moShowCode->setObjectName(QStringLiteral("moShowCode"));
  moShowCode->setFont(ListingFont(13));
  moShowCode->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  moShowCode->setLineWrapMode(QPlainTextEdit::NoWrap);
  moShowCode->setPlainText(QStringLiteral("Memo1"));
  // A listing to read and copy from: typing into it would look like editing the image.
  moShowCode->setReadOnly(true);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(moShowCode);
}

QRect BesideOnScreen(const QRect& mainFrame, const QSize& frameSize, const QRect& screen) {
  const QPoint right(mainFrame.right() + 1 + kBesideGap, mainFrame.top());
  if (!screen.isValid()) {
    return QRect(right, frameSize);
  }
  const QSize fitted = frameSize.boundedTo(screen.size());
  // Inside the screen along the main window's edge: tops level beside it, left edges level
  // below and above it.
  const auto levelTop = [&](int height) {
    return std::clamp(mainFrame.top(), screen.top(), screen.bottom() + 1 - height);
  };
  const auto levelLeft = [&](int width) {
    return std::clamp(mainFrame.left(), screen.left(), screen.right() + 1 - width);
  };
  // The rooms beside the main window, in the order they are preferred, and where a window of a
  // size that fits a room goes in it.
  enum Side { kRight, kLeft, kBelow, kAbove };
  const QRect rooms[] = {
      QRect(QPoint(right.x(), screen.top()), screen.bottomRight()),
      QRect(screen.topLeft(), QPoint(mainFrame.left() - 1 - kBesideGap, screen.bottom())),
      QRect(QPoint(screen.left(), mainFrame.bottom() + 1 + kBesideGap), screen.bottomRight()),
      QRect(screen.topLeft(), QPoint(screen.right(), mainFrame.top() - 1 - kBesideGap)),
  };
  const auto placeIn = [&](int side, const QSize& size) {
    const QRect& room = rooms[side];
    switch (side) {
      case kRight: return QRect(QPoint(room.left(), levelTop(size.height())), size);
      case kLeft: return QRect(QPoint(room.right() + 1 - size.width(), levelTop(size.height())), size);
      case kBelow: return QRect(QPoint(levelLeft(size.width()), room.top()), size);
      default: return QRect(QPoint(levelLeft(size.width()), room.bottom() + 1 - size.height()), size);
    }
  };
  for (int side = kRight; side <= kAbove; ++side) {
    if (rooms[side].width() >= fitted.width() && rooms[side].height() >= fitted.height()) {
      return placeIn(side, fitted);
    }
  }
  const QSize smallest = fitted.boundedTo(QSize(kBesideMinWidth, kBesideMinHeight));
  int best = -1;
  QSize bestSize;
  for (int side = kRight; side <= kAbove; ++side) {
    const QSize cut = fitted.boundedTo(rooms[side].size());
    if (cut.width() >= smallest.width() && cut.height() >= smallest.height() &&
        (best < 0 || cut.width() * cut.height() > bestSize.width() * bestSize.height())) {
      best = side;
      bestSize = cut;
    }
  }
  if (best >= 0) {
    return placeIn(best, bestSize);
  }
  return QRect(QPoint(std::clamp(right.x(), screen.left(), screen.right() + 1 - fitted.width()),
                      levelTop(fitted.height())),
               fitted);
}

}  // namespace varnel::app
