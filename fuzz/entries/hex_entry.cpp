// Fuzz entry of the Intel HEX loader: any table of lines (any characters, any lengths, with or
// without an end-of-file record) and any maxBytes up to a little beyond the buffer. The loader
// runs on a heap buffer of exactly the window's size, each line in its own allocation of exactly
// its length + 1, so AddressSanitizer sees any read past a terminator or write past the buffer.
// A plain reference loader, written from the record format, checks the outcome, imageLength,
// the stored bytes, and that nothing at or beyond maxBytes was touched.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/entries/check.h"
#include "fuzz/entries/fuzz_entries.h"
#include "images/images.h"

namespace varnel::fuzz {

namespace {

using images::HexLoadOutcome;
using images::HexLoadResult;

constexpr std::uint8_t kUntouched = 0xA5;
constexpr const char* kEndOfFile = ":00000001FF";

// A field as strtol reads it in base 16 from a zero-filled copy of at most `count` characters.
long Field(const std::string& line, std::size_t pos, std::size_t count) {
  const std::string text = pos < line.size() ? line.substr(pos, count) : std::string();
  return std::strtol(text.c_str(), nullptr, 16);
}

struct Expected {
  HexLoadOutcome outcome = HexLoadOutcome::Ok;
  std::int64_t imageLength = 0;
  std::size_t lineIndex = 0;
  std::vector<std::uint8_t> image;  // the first `limit` bytes of the buffer
};

// The load as the record format defines it. A line is read only up to its terminator.
Expected ReferenceLoad(const std::vector<std::string>& lines, std::size_t limit) {
  Expected e;
  e.image.assign(limit, 0);
  enum { None, Segment, Linear } mode = None;
  std::uint64_t base = 0;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    e.lineIndex = index;
    const std::string& line = lines[index];
    if (line.empty() || line[0] != ':') {
      e.outcome = HexLoadOutcome::BadLine;
      return e;
    }
    const long count = Field(line, 1, 2);
    const long address = Field(line, 3, 4);
    const long type = Field(line, 7, 2);
    if (type == 0) {
      const std::uint64_t n = static_cast<std::uint32_t>(count);
      const std::uint32_t a = static_cast<std::uint32_t>(address);
      std::uint64_t p = a + (mode == Segment ? base * 16 : mode == Linear ? base * 65536 : 0);
      if (p >= limit || p + n > limit) {
        e.outcome = HexLoadOutcome::OutOfBounds;
        return e;
      }
      // A record shorter than its data and checksum digits is refused whole.
      if (line.size() < 11 + 2 * n) {
        e.outcome = HexLoadOutcome::BadLine;
        return e;
      }
      e.imageLength += static_cast<std::int64_t>(n);
      unsigned sum = static_cast<unsigned>(n) + (a >> 8) + (a & 0xFF);
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto byte = static_cast<std::uint8_t>(Field(line, 9 + 2 * i, 2));
        e.image[p + i] = byte;
        sum += byte;
      }
      if (Field(line, 9 + 2 * n, 2) != ((0x100 - (sum & 0xFF)) & 0xFF)) {
        e.outcome = HexLoadOutcome::ChecksumError;
        return e;
      }
    } else if (type == 1) {
      e.outcome = HexLoadOutcome::Ok;
      return e;
    } else if (type == 2 || type == 4) {
      if (line.size() < 13) {
        e.outcome = HexLoadOutcome::BadLine;
        return e;
      }
      mode = type == 2 ? Segment : Linear;
      base = static_cast<std::uint16_t>(Field(line, 9, 4));
    }
  }
  e.lineIndex = lines.size();
  e.outcome = HexLoadOutcome::Ok;
  return e;
}

}  // namespace

int FuzzHexLoader(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  const std::uint32_t chosen = static_cast<std::uint32_t>(data[0]) |
                               static_cast<std::uint32_t>(data[1]) << 8 |
                               static_cast<std::uint32_t>(data[2]) << 16 |
                               static_cast<std::uint32_t>(data[3]) << 24;
  // Mostly within the buffer; the last few values lie beyond it and must be clamped.
  const std::uint32_t maxBytes = chosen % static_cast<std::uint32_t>(images::kImageBufferSize + 17);
  const bool appendEndOfFile = (data[4] & 1) != 0;

  // Lines as C strings: each ends at its first NUL, like a table entry would.
  std::vector<std::string> lines;
  const char* text = reinterpret_cast<const char*>(data + 5);
  const std::size_t textSize = size - 5;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= textSize; ++i) {
    if (i == textSize || text[i] == '\n') {
      const std::string raw(text + start, i - start);
      lines.push_back(raw.substr(0, raw.find('\0')));
      start = i + 1;
    }
  }
  if (appendEndOfFile) lines.emplace_back(kEndOfFile);

  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<const char*> table;
  for (const std::string& line : lines) {
    storage.push_back(std::make_unique<char[]>(line.size() + 1));
    std::memcpy(storage.back().get(), line.c_str(), line.size() + 1);
    table.push_back(storage.back().get());
  }

  const std::size_t bufferSize = images::kImageBufferSize;
  const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize);
  std::memset(buffer.get(), kUntouched, bufferSize);

  const HexLoadResult result =
      images::LoadHexImage(std::span<const char* const>(table), buffer.get(), bufferSize, maxBytes);

  const std::size_t limit = maxBytes < bufferSize ? maxBytes : bufferSize;
  const Expected expected = ReferenceLoad(lines, limit);
  VARNEL_FUZZ_CHECK(result.outcome == expected.outcome);
  VARNEL_FUZZ_CHECK(result.imageLength == expected.imageLength);
  VARNEL_FUZZ_CHECK(result.lineIndex == expected.lineIndex);
  // memcmp rather than byte loops: this runs on every input and the buffer is 70 KiB.
  VARNEL_FUZZ_CHECK(limit == 0 || std::memcmp(buffer.get(), expected.image.data(), limit) == 0);
  static const std::vector<std::uint8_t> untouched(bufferSize, kUntouched);
  VARNEL_FUZZ_CHECK(limit == bufferSize ||
                    std::memcmp(buffer.get() + limit, untouched.data(), bufferSize - limit) == 0);
  return 0;
}

}  // namespace varnel::fuzz
