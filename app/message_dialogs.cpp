#include "app/message_dialogs.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace varnel::app {

namespace {

// Room a window manager's title bar takes besides the title: the window icon and the three
// buttons, with their spacing.
constexpr int kTitleBarExtras = 140;

}  // namespace

void QtMessageDialogs::Show(Kind kind, const QString& text) {
  QMessageBox box(parent_);
  switch (kind) {
    case Kind::Information:
      box.setIcon(QMessageBox::Information);
      break;
    case Kind::Error:
      box.setIcon(QMessageBox::Critical);
      break;
    case Kind::Plain:
      box.setIcon(QMessageBox::NoIcon);
      break;
  }
  box.setWindowTitle(QString::fromLatin1(kDialogTitle));
  // A short text makes a narrow box, whose title bar (icon and buttons of the window manager
  // included) would cut the title short: the box is at least as wide as the title needs.
  if (auto* grid = qobject_cast<QGridLayout*>(box.layout()); grid != nullptr) {
    QFont titleFont = box.font();
    titleFont.setBold(true);
    const int width = QFontMetrics(titleFont).horizontalAdvance(box.windowTitle()) + kTitleBarExtras;
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
  }
  box.setText(text);
  box.setStandardButtons(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
}

}  // namespace varnel::app
