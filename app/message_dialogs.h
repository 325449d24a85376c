// Every message dialog of the tool goes through this interface: modal, OK button only. The
// program shows QMessageBox; tests and the headless demo record the texts and answer OK.
#pragma once

#include <QString>

class QWidget;

namespace varnel::app {

class MessageDialogs {
 public:
  enum class Kind { Plain, Information, Error };
  virtual ~MessageDialogs() = default;
  // Shows the text and returns when the user has closed the dialog.
  virtual void Show(Kind kind, const QString& text) = 0;
};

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

const char* KindName(MessageDialogs::Kind kind);  // "plain", "information", "error"

}  // namespace varnel::app
