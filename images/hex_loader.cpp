// The Intel HEX loader: turns a table of record lines into a flat byte image.
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "images/images.h"

namespace varnel::images {

namespace {

enum class ExtendedMode { None, Segment, Linear };

// Length of the line, reading at most `limit` characters of it.
std::size_t BoundedLength(const char* line, std::size_t limit) {
  std::size_t n = 0;
  while (n < limit && line[n] != '\0') ++n;
  return n;
}

// Value of each character as a hexadecimal digit, -1 for anything else. A table rather than
// comparisons: the digits of firmware bytes are random, and branches on them mispredict.
constexpr std::array<signed char, 256> kDigitValue = [] {
  std::array<signed char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    table[static_cast<std::size_t>(c)] = static_cast<signed char>(v);
  }
  return table;
}();

int DigitValue(char c) { return kDigitValue[static_cast<unsigned char>(c)]; }

// ParseHexField on a line whose length is already known.
long ParseField(const char* line, std::size_t length, std::size_t pos, std::size_t count) {
  // Fast path: a field of nothing but hex digits reads the same as through strtol.
  if (pos < length && count <= length - pos) {
    long value = 0;
    int invalid = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const int d = DigitValue(line[pos + i]);
      invalid |= d;  // negative as soon as one character is not a digit
      value = value * 16 + (d & 0xF);
    }
    if (invalid >= 0) return value;
  }
  // Anything else (signs, blanks, "0x", short lines) goes through strtol on a zero-filled copy.
  char scratch[16] = {};
  if (count > sizeof scratch - 1) count = sizeof scratch - 1;
  if (pos < length) {
    std::size_t available = length - pos;
    std::memcpy(scratch, line + pos, count < available ? count : available);
  }
  return std::strtol(scratch, nullptr, 16);
}

}  // namespace

long ParseHexField(const char* line, std::size_t pos, std::size_t count) {
  if (line == nullptr) return 0;
  if (count > 15) count = 15;
  // Only the characters up to pos + count can matter; never look beyond the terminator.
  return ParseField(line, BoundedLength(line, pos + count), pos, count);
}

HexLoadResult LoadHexImage(std::span<const char* const> lines, std::uint8_t* buffer,
                           std::size_t bufferSize, std::uint32_t maxBytes) {
  if (buffer == nullptr) bufferSize = 0;
  const std::uint64_t limit = maxBytes < bufferSize ? maxBytes : bufferSize;
  if (limit > 0) std::memset(buffer, 0, static_cast<std::size_t>(limit));

  HexLoadResult result;
  ExtendedMode mode = ExtendedMode::None;
  std::uint16_t extended = 0;

  for (std::size_t index = 0; index < lines.size(); ++index) {
    result.lineIndex = index;
    const char* line = lines[index];
    if (line == nullptr || line[0] != ':') {
      result.outcome = HexLoadOutcome::BadLine;
      return result;
    }
    const std::size_t length = std::strlen(line);

    const long count = ParseField(line, length, 1, 2);
    const long address = ParseField(line, length, 3, 4);
    const long type = ParseField(line, length, 7, 2);

    switch (type) {
      case 0x00: {
        // A byte count of "-F" reads as a negative number: as an unsigned count it is huge, so
        // it fails the bound below like any other record that cannot fit.
        const std::uint64_t n = static_cast<std::uint32_t>(count);
        const std::uint32_t a = static_cast<std::uint32_t>(address);
        // The record's own address field enters the sum, before any extension.
        std::uint8_t sum = static_cast<std::uint8_t>(n + (a >> 8) + (a & 0xFFu) +
                                                      static_cast<std::uint32_t>(type));
        std::uint64_t p = a;
        if (mode == ExtendedMode::Segment) p += std::uint64_t{extended} * 16u;
        if (mode == ExtendedMode::Linear) p += std::uint64_t{extended} * 65536u;
        // 64-bit sums: a start near the top of the range cannot wrap round below the limit.
        if (p >= limit || p + n > limit) {
          result.outcome = HexLoadOutcome::OutOfBounds;
          return result;
        }
        // A record cut short would otherwise read its missing digits as zeros and store them.
        if (length < 11 + 2 * n) {
          result.outcome = HexLoadOutcome::BadLine;
          return result;
        }
        if (std::uint64_t{static_cast<std::uint32_t>(result.imageLength)} + n >
            static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          result.outcome = HexLoadOutcome::OutOfBounds;
          return result;
        }
        result.imageLength += static_cast<std::int32_t>(n);
        std::size_t pos = 9;
        for (std::uint64_t i = 0; i < n; ++i, pos += 2, ++p) {
          const auto byte = static_cast<std::uint8_t>(ParseField(line, length, pos, 2));
          buffer[p] = byte;
          sum = static_cast<std::uint8_t>(sum + byte);
        }
        const auto expected = static_cast<std::uint8_t>(0x100u - sum);
        if (ParseField(line, length, pos, 2) != expected) {
          result.outcome = HexLoadOutcome::ChecksumError;
          return result;
        }
        break;
      }
      case 0x01:
        result.outcome = HexLoadOutcome::Ok;
        return result;
      case 0x02:
      case 0x04:
        // Without its four digits the record would silently read as value 0.
        if (length < 13) {
          result.outcome = HexLoadOutcome::BadLine;
          return result;
        }
        mode = type == 0x02 ? ExtendedMode::Segment : ExtendedMode::Linear;
        extended = static_cast<std::uint16_t>(ParseField(line, length, 9, 4));
        break;
      default:
        break;  // start address records (03, 05) and anything else are skipped unchecked
    }
  }
  // A table without an end-of-file record ends at its last line.
  result.lineIndex = lines.size();
  result.outcome = HexLoadOutcome::Ok;
  return result;
}

}  // namespace varnel::images
