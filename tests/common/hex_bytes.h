// Bytes written out in a test as hexadecimal text.
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace varnel::testing {

// "10 02 a8" -> {0x10, 0x02, 0xA8}. The result is sized exactly, so under AddressSanitizer a
// read one byte past its end lands in the heap red zone.
inline std::vector<std::uint8_t> Hex(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::uint8_t> tmp;
  unsigned int b = 0;
  while (in >> std::hex >> b) {
    tmp.push_back(static_cast<std::uint8_t>(b));
  }
  return std::vector<std::uint8_t>(tmp.begin(), tmp.end());
}

}  // namespace varnel::testing
