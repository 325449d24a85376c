/*
 * Feeds hand-written HID report descriptors to ParseReportDescriptor and compares the input
 * length, output length and numbered flag it derives, then does the same for ReportLengthsForNode,
 * which starts from a device path. The parser works on bytes alone and answers with no value when
 * they are malformed. The node lookup reads its bytes from a report_descriptor file under a sysfs
 * root passed by the caller, so a temporary directory can stand in for the real one. Where the
 * parser gives up or the path is refused, the lookup still answers, with a fixed default.
 */
#include "hid/report_descriptor.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace varnel::testing {
namespace {

using namespace hid;

using Bytes = std::vector<std::uint8_t>;

// A vendor-defined device with one unnumbered 64-byte report each way.
const Bytes kVendor64 = {
    0x06, 0x00, 0xFF,  // Usage Page (vendor)
    0x09, 0x01,        // Usage
    0xA1, 0x01,        // Collection (Application)
    0x15, 0x00,        // Logical Minimum 0
    0x26, 0xFF, 0x00,  // Logical Maximum 255
    0x75, 0x08,        // Report Size 8
    0x95, 0x40,        // Report Count 64
    0x09, 0x01, 0x81, 0x02,  // Usage, Input
    0x95, 0x40,              // Report Count 64
    0x09, 0x01, 0x91, 0x02,  // Usage, Output
    0xC0,                    // End Collection
};

// Joins the parts in order. It lets a case put extra items in front of kVendor64 without repeating
// its bytes.
Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(HidReportDescriptor, LengthsOfWellFormedDescriptors) {
  struct Case {
    const char* name;
    Bytes descriptor;
    ReportLengths expected;
  };
  // Expected values are input length, output length, numbered. A non-zero length has one byte for
  // the report id on top of the data, also for unnumbered reports: 64 data bytes give 65. A
  // direction without items stays 0. Bits are summed before rounding: 128 + 3 + 5 = 136 bits are
  // 17 bytes, so 18, while 9 bits take 2 bytes, so 3. In the saturation case the output item comes
  // twice, so neither the product nor the sum may wrap round.
  const Case cases[] = {
      {"vendor 64/64", kVendor64, {65, 65, false}},
      {"numbered: longest report counts",
       {0x85, 0x01, 0x75, 0x08, 0x95, 0x08, 0x91, 0x02,  // id 1: 8 bytes out
        0x95, 0x04, 0x81, 0x02,                          // id 1: 4 bytes in
        0x85, 0x02, 0x95, 0x20, 0x91, 0x02},             // id 2: 32 bytes out
       {5, 33, true}},
      {"items of one report add up, bits round up",
       {0x75, 0x08, 0x95, 0x10, 0x91, 0x02,   // 128 bits
        0x75, 0x01, 0x95, 0x03, 0x91, 0x03,   // 3 bits
        0x75, 0x05, 0x95, 0x01, 0x91, 0x03},  // 5 bits
       {0, 18, false}},
      {"one stray bit takes a byte", {0x75, 0x01, 0x95, 0x09, 0x81, 0x02}, {3, 0, false}},
      {"pop restores size and count",
       {0x75, 0x08, 0x95, 0x10, 0xA4, 0x75, 0x10, 0x95, 0x02, 0xB4, 0x91, 0x02},
       {0, 17, false}},
      {"long item skipped", Concat({{0xFE, 0x02, 0x01, 0x91, 0x02}, kVendor64}), {65, 65, false}},
      {"four-byte item data", {0x75, 0x08, 0x97, 0x40, 0x00, 0x00, 0x00, 0x91, 0x02},
       {0, 65, false}},
      {"feature reports do not count", {0x75, 0x08, 0x95, 0x40, 0xB1, 0x02}, {0, 0, false}},
      {"huge sizes saturate",
       {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x91, 0x02, 0x91, 0x02},
       {0, 65535, false}},
      {"empty", {}, {0, 0, false}},
  };
  for (const auto& c : cases) {
    const auto got = ParseReportDescriptor(c.descriptor.data(), c.descriptor.size());
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->input, c.expected.input) << c.name;
    EXPECT_EQ(got->output, c.expected.output) << c.name;
    EXPECT_EQ(got->numbered, c.expected.numbered) << c.name;
  }
}

// Each input must give no value at all, not the lengths gathered before the bad item.
TEST(HidReportDescriptor, MalformedDescriptorsAreRejected) {
  const Bytes cases[] = {
      {0x75, 0x08, 0x26, 0xFF},             // two-byte item cut short
      {0x97, 0x40, 0x00},                   // four-byte item cut short
      {0xFE, 0x05, 0x01, 0x00},             // long item longer than the rest
      {0xFE, 0x01},                         // long item header cut short
      {0x75, 0x08, 0xB4, 0x91, 0x02},       // Pop without Push
  };
  for (const auto& c : cases) {
    // An exact-size heap copy, so a read past the end shows under AddressSanitizer.
    auto copy = std::make_unique<std::uint8_t[]>(c.size());
    std::copy(c.begin(), c.end(), copy.get());
    EXPECT_FALSE(ParseReportDescriptor(copy.get(), c.size()).has_value())
        << "first byte " << int(c[0]) << ", " << c.size() << " bytes";
  }
}

TEST(HidReportDescriptor, NodeLengthsComeFromSysfsOrFallBackTo65) {
  QTemporaryDir root;
  ASSERT_TRUE(root.isValid());
  const std::filesystem::path sysfs = root.path().toStdString();
  const auto write = [&](const char* node, const Bytes& bytes) {
    const auto dir = sysfs / "class/hidraw" / node / "device";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  };
  // Report id 7 with 32 bytes out and 16 bytes in, hence 17 in, 33 out and numbered below. The
  // values differ from the fallback in all three fields, so a lookup that never read the file
  // cannot pass.
  write("hidraw3", {0x85, 0x07, 0x75, 0x08, 0x95, 0x20, 0x91, 0x02, 0x95, 0x10, 0x81, 0x02});
  write("hidraw4", {0x75, 0x08, 0x26});  // malformed
  write("hidraw5", {});                  // empty

  struct Case {
    const char* path;
    ReportLengths expected;
  };
  // An empty descriptor parses to lengths of 0, yet the node lookup must turn it into this
  // default, just as it does for a malformed or absent file.
  const ReportLengths fallback{65, 65, false};
  const Case cases[] = {
      {"/dev/hidraw3", {17, 33, true}},
      {"/dev/hidraw4", fallback},
      {"/dev/hidraw5", fallback},
      {"/dev/hidraw9", fallback},        // no such node
      {"/dev/hidraw", fallback},
      {"/dev/hidraw3/../hidraw3", fallback},  // only digits may follow the prefix
      {"/dev/hidraw../../class/hidraw/hidraw3", fallback},
      {"hidraw3", fallback},
      {"/virtual/hid3", fallback},
  };
  for (const auto& c : cases) {
    // The path with "/../" would resolve to the descriptor of hidraw3 if it were appended to the
    // sysfs root as it stands. Getting 65/65 instead of 17/33 shows that it was refused before any
    // file was read.
    const ReportLengths got = ReportLengthsForNode(c.path, sysfs.string());
    EXPECT_EQ(got.input, c.expected.input) << c.path;
    EXPECT_EQ(got.output, c.expected.output) << c.path;
    EXPECT_EQ(got.numbered, c.expected.numbered) << c.path;
  }
}

}  // namespace
}  // namespace varnel::testing
