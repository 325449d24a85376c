// The payloads compiled into the tool.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "images/images.h"

namespace varnel::testing {
namespace {

using namespace images;

// 3678 full records of 16 bytes and one of 8: 3678 x 16 + 8 = 58856.
constexpr std::size_t kFirstRun = 58856;

TEST(ImagesBuiltinMcu, HasTheUpdatersRecordLayout) {
  const ImageTables& tables = BuiltinTables();
  if (!tables.synthetic) GTEST_SKIP() << "vendor payloads: their layout is the vendor's";
  const auto lines = tables.mcuHexLines;
  ASSERT_EQ(lines.size(), 3684u);
  const std::size_t last = lines.size() - 1;
  EXPECT_STREQ(lines[0], ":020000040000FA");
  EXPECT_STREQ(lines[last - 3], ":020000040001F9");
  EXPECT_EQ(std::strncmp(lines[last - 2], ":08", 3), 0);
  EXPECT_EQ(std::strncmp(lines[last - 1] + 7, "05", 2), 0);
  EXPECT_STREQ(lines[last], ":00000001FF");
  // The first run: consecutive 16-byte records from 0, the last of them 8 bytes.
  for (std::size_t i = 1; i <= last - 4; ++i) {
    const long expectedCount = i == last - 4 ? 8 : 16;
    // Fields are given as character offset and digit count: the colon is at 0, the byte count at
    // 1, the address at 3, the type at 7 and the data from 9 on.
    ASSERT_EQ(ParseHexField(lines[i], 1, 2), expectedCount) << "line " << i;
    ASSERT_EQ(ParseHexField(lines[i], 3, 4), static_cast<long>(16 * (i - 1))) << "line " << i;
    ASSERT_EQ(ParseHexField(lines[i], 7, 2), 0) << "line " << i;
    // 11 characters are fixed: the colon, 2 for the count, 4 for the address, 2 for the type and 2
    // for the checksum. Each data byte adds two, so a 16-byte record has 43.
    ASSERT_EQ(std::strlen(lines[i]), static_cast<std::size_t>(11 + 2 * expectedCount));
    for (const char* c = lines[i] + 1; *c != '\0'; ++c) {
      ASSERT_TRUE(std::isxdigit(static_cast<unsigned char>(*c)) && !std::islower(*c))
          << "line " << i << " holds '" << *c << "'";
    }
  }
}

TEST(ImagesBuiltinMcu, LoadsTheFirstRunPlusEightFillBytes) {
  const ImageTables& tables = BuiltinTables();
  std::vector<std::uint8_t> buffer(kImageBufferSize, 0xA5);
  const HexLoadResult result =
      LoadHexImage(tables.mcuHexLines, buffer.data(), buffer.size(), kMcuMaxBytes);
  EXPECT_EQ(result.outcome, HexLoadOutcome::Ok);
  // Loading stops at the end-of-file record, which is the last line. The figures below hold for
  // the synthetic payload only, hence the early return.
  EXPECT_EQ(result.lineIndex, tables.mcuHexLines.size() - 1);
  if (!tables.synthetic) return;

  ASSERT_EQ(result.imageLength, static_cast<std::int32_t>(kFirstRun + 8));
  // What the update sends and the listing shows ends with 8 fill bytes after the first run.
  for (std::size_t i = kFirstRun; i < kFirstRun + 8; ++i) EXPECT_EQ(buffer[i], 0x00) << i;
  // The second segment's 8 bytes are loaded at 0x10F00, beyond imageLength.
  const char* second = tables.mcuHexLines[tables.mcuHexLines.size() - 3];
  // The record's own address has only 16 bits. The 0x10000 comes from the segment record before
  // it, so 0x0F00 becomes 0x10F00.
  const std::uint32_t at = 0x10000u + static_cast<std::uint32_t>(ParseHexField(second, 3, 4));
  EXPECT_GE(at, static_cast<std::uint32_t>(result.imageLength));
  EXPECT_LE(at + 8, kMcuMaxBytes);
  for (std::size_t k = 0; k < 8; ++k) {
    EXPECT_EQ(buffer[at + k], ParseHexField(second, 9 + 2 * k, 2)) << k;
  }
  // The marker that tells anyone looking at the listing that this is test data.
  const char* marker = "varnel-update synthetic test payload";
  EXPECT_EQ(std::memcmp(&buffer[0x100], marker, std::strlen(marker)), 0);
  // Untouched area past the MCU part of the buffer.
  EXPECT_EQ(buffer[kMcuMaxBytes], 0xA5);
}

TEST(ImagesBuiltinMcu, ListingCoversTheWholeImage) {
  const ImageTables& tables = BuiltinTables();
  std::vector<std::uint8_t> buffer(kImageBufferSize);
  const HexLoadResult result =
      LoadHexImage(tables.mcuHexLines, buffer.data(), buffer.size(), kMcuMaxBytes);
  ASSERT_EQ(result.outcome, HexLoadOutcome::Ok);
  const std::string listing = ListImage(buffer.data(), result.imageLength, 0);
  // Rounds up, so a partly filled last row counts as a row.
  const std::size_t lines = (static_cast<std::size_t>(result.imageLength) + 15) / 16;
  // A full row takes 78 characters, and a short last row is shorter by one character for each byte
  // it lacks. For 58864 bytes the rows come out even, 3679 x 16, and nothing is subtracted.
  EXPECT_EQ(listing.size(), lines * 78 - (lines * 16 - static_cast<std::size_t>(result.imageLength)));
  if (tables.synthetic) {
    EXPECT_EQ(lines, 3679u);
  }
}

TEST(ImagesBuiltinDsp, BuildsTheImageFromAllWords) {
  const ImageTables& tables = BuiltinTables();
  ASSERT_EQ(tables.dspProgramWords.size(), kDspWordCount);
  std::vector<std::uint8_t> buffer(kImageBufferSize, 0xA5);
  // 4 header bytes and 4 for each of the 6144 words make 24580, or 0x6004, whose two bytes open
  // the header.
  ASSERT_EQ(BuildDspImage(tables.dspProgramWords, buffer.data(), buffer.size()), 24580);
  EXPECT_EQ(buffer[0], 0x60);
  EXPECT_EQ(buffer[1], 0x04);
  const std::uint32_t last = tables.dspProgramWords.back();
  // The second half of the header is the byte sum of the last word, high byte first. It is worked
  // out from the table here, so the check holds for any payload.
  const unsigned sum = (last >> 24) + ((last >> 16) & 0xFF) + ((last >> 8) & 0xFF) + (last & 0xFF);
  EXPECT_EQ(buffer[2], sum >> 8);
  EXPECT_EQ(buffer[3], sum & 0xFF);
  // The last word starts at 4 + 4 x 6143 = 24576.
  EXPECT_EQ(buffer[24576], last >> 24);
  EXPECT_EQ(buffer[24579], last & 0xFF);
}

}  // namespace
}  // namespace varnel::testing
