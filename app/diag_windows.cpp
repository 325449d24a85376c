#include "app/diag_windows.h"

#include <QFont>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStringList>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace varnel::app {

namespace {

constexpr int kDesignWidth = 654;
constexpr int kDesignHeight = 545;

// The listing font, or the nearest monospaced one this machine has.
QFont ListingFont() {
  QFont font;
  font.setFamilies(QStringList{QStringLiteral("Arial monospaced for SAP"),
                               QStringLiteral("DejaVu Sans Mono"),
                               QStringLiteral("Liberation Mono"), QStringLiteral("Monospace")});
  font.setStyleHint(QFont::Monospace);
  font.setFixedPitch(true);
  font.setPixelSize(13);
  return font;
}

// Item height of the log list, without a style sheet (which would make every append re-style
// the whole list).
class FixedHeightDelegate : public QStyledItemDelegate {
 public:
  FixedHeightDelegate(int height, QObject* parent) : QStyledItemDelegate(parent), height_(height) {}
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(height_);
    return size;
  }

 private:
  int height_;
};

}  // namespace

TfmHidData::TfmHidData(QWidget* mainWindow) : QWidget(mainWindow, Qt::Window) {
  setObjectName(QStringLiteral("fmHidData"));
  setWindowTitle(QStringLiteral("Hid Data"));
  resize(kDesignWidth, kDesignHeight);
  hbHidData = new QListWidget(this);
  hbHidData->setObjectName(QStringLiteral("hbHidData"));
  // Every item is one line 13 pixels high; uniform sizes keep appending cheap however long
  // the log grows.
  hbHidData->setUniformItemSizes(true);
  hbHidData->setItemDelegate(new FixedHeightDelegate(13, hbHidData));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(hbHidData);
}

TfmProgData::TfmProgData(QWidget* mainWindow) : QDialog(mainWindow) {
  setObjectName(QStringLiteral("fmProgData"));
  setWindowTitle(QStringLiteral("Program Data"));
  resize(kDesignWidth, kDesignHeight);
  moShowCode = new QPlainTextEdit(this);
  moShowCode->setObjectName(QStringLiteral("moShowCode"));
  moShowCode->setFont(ListingFont());
  moShowCode->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  moShowCode->setLineWrapMode(QPlainTextEdit::NoWrap);
  moShowCode->setPlainText(QStringLiteral("Memo1"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(moShowCode);
}

void CentreOn(QWidget* window, const QWidget* over) {
  const QRect outer = over->frameGeometry();
  const QSize size = window->frameGeometry().size();
  window->move(outer.center().x() - size.width() / 2, outer.center().y() - size.height() / 2);
}

}  // namespace varnel::app
