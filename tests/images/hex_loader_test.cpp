// The Intel HEX loader on small hand-made tables, one rule per case.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "images/images.h"
#include "tests/images/hex_table.h"

namespace varnel::testing {
namespace {

using namespace images;


// Being nonzero, this value lets the test tell bytes the loader cleared from bytes it left alone:
// zeros are expected below maxBytes, and the sentinel must survive from there to the end of the
// buffer.
constexpr std::uint8_t kSentinel = 0xA5;  // buffer content before the load

// One run of expected bytes, at its absolute address after any extended address has been added.
struct Write {
  std::uint32_t at;
  std::vector<std::uint8_t> bytes;
};

// One HEX table and everything its load must leave behind. A failing case still lists the bytes
// stored before the load ended, because a failure does not undo earlier records.
struct LoaderCase {
  const char* name;
  std::vector<const char*> lines;
  std::uint32_t maxBytes;
  HexLoadOutcome outcome;
  // Sum of the data bytes stored, not the highest address reached: overlapping records of 4 and 2
  // bytes give 6 although they cover only 4 addresses.
  std::int32_t imageLength;
  // Index of the line that ended the load: the end-of-file record on success, the offending line
  // on failure, or the number of lines when the table runs out without an end-of-file record.
  std::size_t lineIndex;
  std::vector<Write> image;  // what the first maxBytes bytes hold afterwards, over zeros
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// LoaderCase. Failure messages then show the case name instead of a dump of the raw struct.
void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.name; }

// A type 01 record without data. Its checksum brings the byte sum to a multiple of 256, here 01 +
// FF = 0x100.
const char* const kEof = ":00000001FF";

// Extended addresses are worked out by hand: a type 04 value of 0001 gives 0x10000, so offset 0010
// lands at 0x10010; a type 02 value of 0123 gives 0x1230, so offset 0005 lands at 0x1235. The
// bounds check concerns the end of a record: 16 bytes at 0x10 end at 0x20 and fit, while the same
// count at 0x11 ends at 0x21 and is refused whole. A wrong checksum is noticed after storing, so
// that record's bytes still count.
const LoaderCase kCases[] = {
    {"linear_04_adds_value_times_65536",
     {":020000040001F9", ":04001000DEADBEEFB4", kEof},
     kMcuMaxBytes, HexLoadOutcome::Ok, 4, 2,
     {{0x10010, {0xDE, 0xAD, 0xBE, 0xEF}}}},
    {"segment_02_adds_value_times_16_and_stays_until_the_next_04",
     {":020000020123D8", ":0300050011223392", ":0101000055A9", ":020000040000FA", ":0100000044BB",
      kEof},
     kMcuMaxBytes, HexLoadOutcome::Ok, 5, 5,
     {{0x1235, {0x11, 0x22, 0x33}}, {0x1330, {0x55}}, {0x0000, {0x44}}}},
    {"record_ending_exactly_at_max_bytes_is_accepted",
     {":10001000303132333435363738393A3B3C3D3E3F68", kEof},
     0x20, HexLoadOutcome::Ok, 16, 1,
     {{0x10, {0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D,
              0x3E, 0x3F}}}},
    {"record_one_byte_beyond_max_bytes_ends_the_load_unstored",
     {":02000000AABB99", ":10001100000102030405060708090A0B0C0D0E0F67", kEof},
     0x20, HexLoadOutcome::OutOfBounds, 2, 1,
     {{0x00, {0xAA, 0xBB}}}},
    {"empty_record_starting_at_max_bytes_is_refused",
     {":00002000E0", kEof},
     0x20, HexLoadOutcome::OutOfBounds, 0, 0, {}},
    {"overlapping_records_later_bytes_win_both_counted",
     {":040000001122334452", ":02000100AABB98", kEof},
     0x20, HexLoadOutcome::Ok, 6, 2,
     {{0x00, {0x11, 0xAA, 0xBB, 0x44}}}},
    {"count_zero_stores_nothing_and_is_checked",
     {":00000500FB", ":010006007782", kEof},
     0x20, HexLoadOutcome::Ok, 1, 2,
     {{0x06, {0x77}}}},
    {"count_zero_with_wrong_checksum_fails",
     {":00000500FC", ":010006007782", kEof},
     0x20, HexLoadOutcome::ChecksumError, 0, 0, {}},
    {"bad_checksum_stores_and_counts_the_record_then_stops",
     {":02000000AABB9A", ":01000400CC2F", kEof},
     0x20, HexLoadOutcome::ChecksumError, 2, 0,
     {{0x00, {0xAA, 0xBB}}}},
    {"start_address_and_unknown_records_are_skipped_unchecked",
     {":0400000500000000F8", ":0400000300000000FA", ":0100000601F9", ":010002009964", kEof},
     0x20, HexLoadOutcome::Ok, 1, 4,
     {{0x02, {0x99}}}},
    {"lower_case_digits_read_like_upper_case",
     {":0200000200a05c", ":03001000abcdef86", kEof},
     kMcuMaxBytes, HexLoadOutcome::Ok, 3, 2,
     {{0xA10, {0xAB, 0xCD, 0xEF}}}},
    {"line_without_colon_ends_the_load_keeping_earlier_records",
     {":02000000AABB99", "02000000AABB99", kEof},
     0x20, HexLoadOutcome::BadLine, 2, 1,
     {{0x00, {0xAA, 0xBB}}}},
    {"empty_line_is_a_bad_line",
     {"", kEof},
     0x20, HexLoadOutcome::BadLine, 0, 0, {}},
    {"null_line_is_a_bad_line",
     {":02000000AABB99", nullptr, kEof},
     0x20, HexLoadOutcome::BadLine, 2, 1,
     {{0x00, {0xAA, 0xBB}}}},
    {"table_without_end_of_file_ends_at_its_last_line",
     {":02000000AABB99"},
     0x20, HexLoadOutcome::Ok, 2, 1,
     {{0x00, {0xAA, 0xBB}}}},
    {"nothing_after_the_end_of_file_record_is_read",
     {":02000000AABB99", kEof, ":01000400CC2F", nullptr},
     0x20, HexLoadOutcome::Ok, 2, 1,
     {{0x00, {0xAA, 0xBB}}}},
    // Read as zeros, the missing data and checksum digits of this record would pass the check
    // and store a byte that the table never held.
    {"data_record_cut_short_is_refused_unstored",
     {":01FF0000", kEof},
     kMcuMaxBytes, HexLoadOutcome::BadLine, 0, 0, {}},
    {"data_record_missing_its_checksum_is_refused",
     {":0400000011223344", kEof},
     0x20, HexLoadOutcome::BadLine, 0, 0, {}},
    {"extended_address_without_its_digits_is_refused",
     {":02000004", ":0100000044BB", kEof},
     kMcuMaxBytes, HexLoadOutcome::BadLine, 0, 0, {}},
    {"signed_byte_count_does_not_wrap_into_a_huge_store",
     {":-F00100000", kEof},
     0x20, HexLoadOutcome::OutOfBounds, 0, 0, {}},
};

class ImagesHexLoader : public ::testing::TestWithParam<LoaderCase> {};

// Loads the table into a sentinel-filled buffer, builds the expected buffer independently from the
// case, and compares the two in full.
TEST_P(ImagesHexLoader, LoadsTheTableAsTheRulesSay) {
  const LoaderCase& c = GetParam();
  HexTable table(c.lines);
  std::vector<std::uint8_t> buffer(kImageBufferSize, kSentinel);

  const HexLoadResult result = LoadHexImage(table.Lines(), buffer.data(), buffer.size(), c.maxBytes);

  EXPECT_EQ(result.outcome, c.outcome);
  EXPECT_EQ(result.imageLength, c.imageLength);
  EXPECT_EQ(result.lineIndex, c.lineIndex);

  std::vector<std::uint8_t> expected(buffer.size(), kSentinel);
  // The loader has to clear the whole range below maxBytes, including addresses no record touches.
  // A case's maxBytes must not exceed kImageBufferSize, or this fill would run past the vector.
  std::fill(expected.begin(), expected.begin() + c.maxBytes, 0);
  for (const Write& w : c.image) {
    std::copy(w.bytes.begin(), w.bytes.end(), expected.begin() + w.at);
  }
  // Comparing the whole buffer also catches stray stores outside the listed runs. The assertion
  // stops at the first difference, so one misplaced record does not print thousands of lines.
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], expected[i]) << "byte at 0x" << std::hex << i;
  }
}

// The case name becomes part of the test name, so it must be unique and consist of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rules, ImagesHexLoader, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// The first record fills 0x10 to 0x1F and fits exactly; the second would put one byte at 0x20. As
// the limit passed is far above 32, only the buffer size can stop it.
TEST(ImagesHexLoaderBuffer, MaxBytesIsClampedToTheBuffer) {
  HexTable table(std::vector<const char*>{":100010005A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A40",
                                          ":0100200001DE", kEof});
  // Exactly 32 bytes on the heap: a store at 0x20 would be an overflow.
  auto buffer = std::make_unique<std::uint8_t[]>(32);
  const HexLoadResult result = LoadHexImage(table.Lines(), buffer.get(), 32, kMcuMaxBytes);
  EXPECT_EQ(result.outcome, HexLoadOutcome::OutOfBounds);
  EXPECT_EQ(result.imageLength, 16);
  EXPECT_EQ(result.lineIndex, 1u);
  EXPECT_EQ(buffer[0x0F], 0x00);
  EXPECT_EQ(buffer[0x10], 0x5A);
  EXPECT_EQ(buffer[0x1F], 0x5A);
}

struct FieldCase {
  const char* line;
  std::size_t pos;
  std::size_t count;
  // Expected result; 0 when no hex digit can be read at pos.
  long value;
};

// Reading stops at the first character that is no hex digit, so "1G" gives 1 and "G1" gives 0. A
// field running past the end uses the digits present, and a start beyond the terminator gives 0.
// Position 0 is the colon: in ":123456", position 3 with count 2 picks "34".
TEST(ImagesParseHexField, ReadsLikeStrtolOnAZeroFilledCopy) {
  const FieldCase cases[] = {
      {":1F", 1, 2, 0x1F},       {":1f", 1, 2, 0x1F},       {":ABCD", 1, 4, 0xABCD},
      {":abCd", 1, 4, 0xABCD},   {":1G", 1, 2, 0x1},        {":G1", 1, 2, 0},
      {":", 1, 2, 0},            {":7", 1, 4, 0x7},         {":12", 9, 2, 0},
      {":0A0B", 2, 2, 0xA0},     {":FFFF", 1, 15, 0xFFFF},  {":123456", 3, 2, 0x34},
  };
  for (const FieldCase& c : cases) {
    // The line is copied into an allocation of its exact size, so AddressSanitizer reports a
    // parser that looks past the terminator, as the cases with pos 9 and count 15 would provoke.
    HexTable table(std::vector<const char*>{c.line});
    EXPECT_EQ(ParseHexField(table.Lines()[0], c.pos, c.count), c.value)
        << c.line << " at " << c.pos << " count " << c.count;
  }
}

}  // namespace
}  // namespace varnel::testing
