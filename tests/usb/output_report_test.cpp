// The output report built around a packet: report id 0, packet, zero fill, exact length.
#include "usb/output_report.h"

#include <gtest/gtest.h>

namespace varnel::testing {
namespace {

using namespace usb;

// Values start at 1, so for the lengths used here no packet byte is zero and none can pass for the
// id or the fill.
BSTM Counting(std::size_t n) {
  BSTM out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i + 1);
  return out;
}

TEST(UsbOutputReport, IdPacketAndZeroFillToExactlyTheReportLength) {
  struct Case {
    const char* name;
    // The report length includes the id byte, so 65 leaves room for 64 packet bytes.
    std::size_t packetLength, reportLength;
  } cases[] = {
      {"70-byte packet, 65-byte report: first 64 bytes", 70, 65},
      {"9-byte packet zero-filled", 9, 65},
      {"report above the old 100-byte buffer", 70, 200},
      {"packet fills the report exactly", 64, 65},
      {"report id only", 9, 1},
      {"no report", 9, 0},
      {"empty packet", 0, 65},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BSTM packet = Counting(c.packetLength);
    const BSTM report = BuildOutputReport(packet, c.reportLength);
    ASSERT_EQ(report.size(), c.reportLength);
    for (std::size_t i = 0; i < report.size(); ++i) {
      // With 9 packet bytes, report[9] is packet[8] and zeros start at report[10]; the test on i
      // also keeps packet[i - 1] in range.
      const std::uint8_t expected =
          (i == 0 || i > c.packetLength) ? 0 : packet[i - 1];
      ASSERT_EQ(report[i], expected) << "byte " << i;
    }
  }
  // A null packet gives an all-zero report even with a nonzero length.
  EXPECT_EQ(BuildOutputReport(nullptr, 9, 4), BSTM(4, 0));
}

}  // namespace
}  // namespace varnel::testing
