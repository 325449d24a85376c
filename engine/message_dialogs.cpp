/*
 * Maps each message kind to a lowercase string literal, which callers must not free.
 */
#include "engine/message_dialogs.h"

namespace varnel::engine {

const char* KindName(MessageDialogs::Kind kind) {
  switch (kind) {
    case MessageDialogs::Kind::Plain:
      return "plain";
    case MessageDialogs::Kind::Information:
      return "information";
    case MessageDialogs::Kind::Error:
      return "error";
  }
  // Reached only by a value outside the enumerators.
  return "plain";
}

}  // namespace varnel::engine
