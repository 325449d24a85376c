// Every message of the update goes through this interface: modal, OK button only. The window
// shows a message box; the command line prints the text; tests and the headless demo record the
// texts and answer OK.
#pragma once

#include <QString>

namespace varnel::engine {

class MessageDialogs {
 public:
  enum class Kind { Plain, Information, Error };
  virtual ~MessageDialogs() = default;
  // Shows the text and returns when the user has closed the dialog.
  virtual void Show(Kind kind, const QString& text) = 0;
};

const char* KindName(MessageDialogs::Kind kind);  // "plain", "information", "error"

}  // namespace varnel::engine
