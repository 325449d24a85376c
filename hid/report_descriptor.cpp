/*
 * Works out a device's longest input and output report by walking its HID report descriptor, and
 * finds that descriptor in sysfs for a hidraw node. The lookup checks the path, reads the file up
 * to a cap and hands the bytes to the parser; when one of these steps fails, the caller gets fixed
 * fallback lengths. The parser sums bits per report id, input and output apart, and converts the
 * largest sums to bytes at the end.
 */
#include "hid/report_descriptor.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace varnel::hid {

namespace {

constexpr std::uint64_t kMaxBits = 65534ull * 8;  // beyond this a length saturates anyway
constexpr std::size_t kMaxPushDepth = 32;
constexpr std::size_t kMaxDescriptorBytes = 16384;

// The item state that decides report lengths. Push saves all three fields and Pop restores them,
// so the current report id goes back as well.
struct Globals {
  std::uint64_t reportSize = 0;
  std::uint64_t reportCount = 0;
  std::uint8_t reportId = 0;
};

// Rounds up to whole bytes and adds the id byte: 12 bits give 2 + 1 = 3, 512 bits give 65. Zero
// stays zero, so "no such report" differs from an id byte alone.
std::uint16_t BytesWithId(std::uint64_t bits) {
  if (bits == 0) return 0;
  const std::uint64_t bytes = (bits + 7) / 8 + 1;
  return static_cast<std::uint16_t>(std::min<std::uint64_t>(bytes, 65535));
}

}  // namespace

std::optional<ReportLengths> ParseReportDescriptor(const std::uint8_t* data, std::size_t size) {
  if (data == nullptr && size != 0) return std::nullopt;
  Globals globals;
  std::vector<Globals> stack;
  std::map<std::uint8_t, std::uint64_t> inputBits;
  std::map<std::uint8_t, std::uint64_t> outputBits;
  ReportLengths lengths;

  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t prefix = data[at];
    if (prefix == 0xFE) {  // long item: size byte, tag byte, data
      if (size - at < 3) return std::nullopt;
      const std::size_t length = data[at + 1];
      if (size - at - 3 < length) return std::nullopt;
      at += 3 + length;
      continue;
    }
    // Size code 3 means four data bytes. Example: 0x95 0x40 has size 1, type 1 and tag 9, so it
    // sets the report count to 64.
    const std::size_t length = (prefix & 3) == 3 ? 4 : (prefix & 3);
    if (size - at - 1 < length) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
      value |= static_cast<std::uint32_t>(data[at + 1 + i]) << (8 * i);
    }
    at += 1 + length;
    const int type = (prefix >> 2) & 3;
    const int tag = prefix >> 4;
    if (type == 0 && (tag == 0x8 || tag == 0x9)) {  // Input, Output
      auto& bits = (tag == 0x8 ? inputBits : outputBits)[globals.reportId];
      // Both factors come from 32-bit values, so the 64-bit product cannot overflow; capping
      // before the addition keeps the sum in range too.
      const std::uint64_t add = std::min(globals.reportSize * globals.reportCount, kMaxBits);
      bits = std::min(bits + add, kMaxBits);
    } else if (type == 1) {
      switch (tag) {
        case 0x7: globals.reportSize = value; break;
        case 0x9: globals.reportCount = value; break;
        case 0x8:
          globals.reportId = static_cast<std::uint8_t>(value);
          lengths.numbered = true;
          break;
        case 0xA:
          if (stack.size() >= kMaxPushDepth) return std::nullopt;
          stack.push_back(globals);
          break;
        case 0xB:
          if (stack.empty()) return std::nullopt;
          globals = stack.back();
          stack.pop_back();
          break;
        default: break;
      }
    }
  }
  const auto longest = [](const std::map<std::uint8_t, std::uint64_t>& reports) {
    std::uint64_t bits = 0;
    for (const auto& [id, b] : reports) bits = std::max(bits, b);
    return BytesWithId(bits);
  };
  lengths.input = longest(inputBits);
  lengths.output = longest(outputBits);
  return lengths;
}

ReportLengths ReportLengthsForNode(const std::string& devicePath, const std::string& sysfsRoot) {
  const ReportLengths fallback{65, 65, false};
  // Only "/dev/hidraw" followed by digits names a node; nothing else reaches the file system.
  static const std::string kPrefix = "/dev/hidraw";
  if (devicePath.size() <= kPrefix.size() || devicePath.size() > kPrefix.size() + 9 ||
      devicePath.compare(0, kPrefix.size(), kPrefix) != 0) {
    return fallback;
  }
  const std::string number = devicePath.substr(kPrefix.size());
  if (!std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return fallback;
  }
  std::ifstream file(sysfsRoot + "/class/hidraw/hidraw" + number + "/device/report_descriptor",
                     std::ios::binary);
  if (!file) return fallback;
  std::vector<std::uint8_t> bytes;
  char c = 0;
  // Reads at most one byte past the cap, which is how an oversized file is told from one that just
  // fits.
  while (bytes.size() <= kMaxDescriptorBytes && file.get(c)) {
    bytes.push_back(static_cast<std::uint8_t>(c));
  }
  if (bytes.empty() || bytes.size() > kMaxDescriptorBytes) return fallback;
  const auto parsed = ParseReportDescriptor(bytes.data(), bytes.size());
  if (!parsed) return fallback;
  return *parsed;
}

}  // namespace varnel::hid
