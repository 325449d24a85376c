// The window's message dialogs: a modal QMessageBox for each message of the update.
#pragma once

#include <QString>

#include "engine/message_dialogs.h"

class QWidget;

namespace varnel::app {

using engine::KindName;
using engine::MessageDialogs;

// The title of every message dialog: short enough for a dialog's title bar, and it names the
// tool (the main window's whole caption does not fit and was cut off there).
inline constexpr char kDialogTitle[] = "Update Varnel";

// The real dialogs: a modal QMessageBox with an OK button, titled kDialogTitle, parented to
// `parent`.
class QtMessageDialogs : public MessageDialogs {
 public:
  explicit QtMessageDialogs(QWidget* parent = nullptr) : parent_(parent) {}
  void SetParent(QWidget* parent) { parent_ = parent; }
  void Show(Kind kind, const QString& text) override;

 private:
  QWidget* parent_;
};

}  // namespace varnel::app
