#include <string>
#include <system_error>

#include "hid/hid_bus.h"

namespace varnel::hid {

std::string SystemErrorText(int error) {
  // The system's own message for the code (thread-safe, unlike strerror).
  return std::generic_category().message(error);
}

}  // namespace varnel::hid
