/*
 * Converts between raw bytes and the values the simulated device works with. Incoming frames are
 * checked from the outside in, so each index is known to be in range before it is used, and the
 * first fault found is reported as text. Replies are built with the same layout but the addresses
 * swapped.
 */
#include "sim/sim_wire.h"

#include <algorithm>
#include <cstdio>

namespace varnel::sim::wire {

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::uint32_t Le32(const std::uint8_t* p) {
  // Each byte is widened before the shift, as a promoted int could overflow at 24 bits.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::optional<Frame> ParseCommandFrame(const std::uint8_t* d, std::string* why) {
  if (d[0] != kDle || d[1] != kStx) {
    *why = "does not start with 10 02";
    return std::nullopt;
  }
  if (d[2] != 0x00 || d[3] != kOwnAddress) {
    *why = "bytes 2 and 3 are " + Hex(d[2]) + " " + Hex(d[3]) + ", not 00 01";
    return std::nullopt;
  }
  const std::size_t length = d[4];
  if (length == 0 || length > kMaxLengthByte) {
    *why = "length byte " + std::to_string(length) + " outside 1 to 56";
    return std::nullopt;
  }
  // The end is located by the length byte, not by searching, so 10 03 may occur inside the
  // payload. At length 56 the check byte is d[63], the last of the report.
  if (d[5 + length] != kDle || d[6 + length] != kEtx) {
    *why = "no 10 03 after length " + std::to_string(length);
    return std::nullopt;
  }
  std::uint8_t check = 0;
  for (std::size_t i = 0; i < 7 + length; ++i) check ^= d[i];
  if (d[7 + length] != check) {
    *why = "check byte " + Hex(d[7 + length]) + ", expected " + Hex(check);
    return std::nullopt;
  }
  return Frame{d[5], Bytes(d + 6, d + 5 + length)};
}

Bytes ReplyFrame(std::uint8_t code, const Bytes& payload) {
  const std::size_t n = payload.size();
  Bytes frame(n + 9, 0);
  frame[0] = kDle;
  frame[1] = kStx;
  frame[2] = kOwnAddress;
  frame[3] = 0x00;
  // The length also counts the code: 2 payload bytes give 3 here and a frame of 11 bytes.
  frame[4] = static_cast<std::uint8_t>(n + 1);
  frame[5] = code;
  std::copy_n(payload.data(), n, frame.data() + 6);
  frame[6 + n] = kDle;
  frame[7 + n] = kEtx;
  std::uint8_t check = 0;
  for (std::size_t i = 0; i < 8 + n; ++i) check ^= frame[i];
  frame[8 + n] = check;
  return frame;
}

}  // namespace varnel::sim::wire
