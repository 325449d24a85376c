// The hex and character listing of an image, as shown in the program data window.
#include "images/images.h"

namespace varnel::images {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::size_t kBytesPerLine = 16;
// "%08X  " + 16 x "%02X " + "; " + 16 characters + "\r\n"
constexpr std::size_t kFullLineChars = 10 + 3 * kBytesPerLine + 2 + kBytesPerLine + 2;

void AppendAddress(std::string& out, std::uint32_t address) {
  for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHexDigits[(address >> shift) & 0xFu]);
  out.append("  ");
}

}  // namespace

std::string ListImage(const std::uint8_t* bytes, std::int32_t length, std::uint32_t baseAddress) {
  std::string listing;
  if (length <= 0 || bytes == nullptr) return listing;
  const auto count = static_cast<std::size_t>(length);
  listing.reserve((count + kBytesPerLine - 1) / kBytesPerLine * kFullLineChars);

  for (std::size_t start = 0; start < count; start += kBytesPerLine) {
    const std::size_t n = count - start < kBytesPerLine ? count - start : kBytesPerLine;
    // Line k is labelled base + 16k, wrapping like a 32-bit address.
    AppendAddress(listing, static_cast<std::uint32_t>(baseAddress + start));
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = bytes[start + i];
      listing.push_back(kHexDigits[b >> 4]);
      listing.push_back(kHexDigits[b & 0xFu]);
      listing.push_back(' ');
    }
    // A short last line is padded so that "; " stands in the same column as in full lines.
    listing.append(3 * (kBytesPerLine - n), ' ');
    listing.append("; ");
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint8_t b = bytes[start + i];
      listing.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
    }
    listing.append("\r\n");
  }
  return listing;
}

}  // namespace varnel::images
