#include "app/message_dialogs.h"

#include <QMessageBox>

namespace varnel::app {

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
  box.setWindowTitle(parent_ != nullptr ? parent_->windowTitle() : QString());
  box.setText(text);
  box.setStandardButtons(QMessageBox::Ok);
  box.setDefaultButton(QMessageBox::Ok);
  box.exec();
}

const char* KindName(MessageDialogs::Kind kind) {
  switch (kind) {
    case MessageDialogs::Kind::Plain:
      return "plain";
    case MessageDialogs::Kind::Information:
      return "information";
    case MessageDialogs::Kind::Error:
      return "error";
  }
  return "plain";
}

}  // namespace varnel::app
