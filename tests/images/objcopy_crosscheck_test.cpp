// Cross-check of the loader against an independent Intel HEX producer: GNU objcopy turns random
// binaries into HEX text, the loader reads it back, and the bytes must come out as they went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "images/images.h"
#include "tests/images/hex_table.h"
#include "tests/images/temp_dir.h"

namespace varnel::testing {
namespace {

using namespace images;

namespace fs = std::filesystem;

using varnel::testing::TempDir;

// Runs objcopy on the bytes placed at `offset`; returns the HEX lines without their line ends.
std::vector<std::string> Objcopy(const TempDir& dir, const std::vector<std::uint8_t>& bytes,
                                 std::uint32_t offset) {
  // The names are fixed, so a second call with the same folder overwrites the first call's files.
  const fs::path in = dir.Path() / "in.bin";
  const fs::path out = dir.Path() / "out.hex";
  {
    // The inner scope closes the stream, and so flushes it, before objcopy opens the file.
    std::ofstream file(in, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  std::string command = "objcopy -I binary -O ihex";
  if (offset != 0) command += " --change-addresses " + std::to_string(offset);
  command += " '" + in.string() + "' '" + out.string() + "'";
  // A fatal assertion cannot be used in a function that returns a value. The run continues after a
  // failure here, and the caller's check for an empty result stops the test when no lines came
  // back.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;

  std::vector<std::string> lines;
  std::ifstream file(out);
  for (std::string line; std::getline(file, line);) {
    // getline removes only the line feed, so a carriage return before it has to be dropped
    // separately.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// One image size and placement, with the result expected from loading objcopy's output for it.
struct CrossCase {
  const char* name;
  std::size_t size;
  std::uint32_t offset;
  HexLoadOutcome outcome;
  std::int32_t imageLength;  // bytes loaded before the load ended
  bool segmentRecords;       // whether objcopy needs extended (02) addressing for it
};

void PrintTo(const CrossCase& c, std::ostream* os) { *os << c.name; }

// The segment flag follows from the end address: 0xE003 + 0x2345 = 0x10348 passes 64 KiB, 7 + 37
// does not. In the last case the length stays at kMcuMaxBytes because a refused record adds
// nothing; this relies on the extra byte falling into a record of its own.
const CrossCase kCases[] = {
    {"one_byte", 1, 0, HexLoadOutcome::Ok, 1, false},
    {"unaligned_start", 37, 7, HexLoadOutcome::Ok, 37, false},
    {"beyond_64k", 0x10000 + 100, 0, HexLoadOutcome::Ok, 0x10000 + 100, true},
    {"across_64k_from_an_odd_address", 0x2345, 0xE003, HexLoadOutcome::Ok, 0x2345, true},
    {"ends_exactly_at_max_bytes", kMcuMaxBytes, 0, HexLoadOutcome::Ok, kMcuMaxBytes, true},
    {"one_byte_beyond_max_bytes", kMcuMaxBytes + 1, 0, HexLoadOutcome::OutOfBounds, kMcuMaxBytes,
     true},
};

class ImagesObjcopy : public ::testing::TestWithParam<CrossCase> {};

// Sends random bytes through objcopy and the loader twice, once with the text as written and once
// in lower case, and expects the same image both times.
TEST_P(ImagesObjcopy, LoaderReadsBackWhatObjcopyWrote) {
  const CrossCase& c = GetParam();
  TempDir dir;
  // The path is empty when the scratch folder could not be created; going on would put the files
  // in the current directory.
  ASSERT_FALSE(dir.Path().empty());
  // The seed depends only on the case, so each case gets repeatable data.
  std::mt19937 rng(static_cast<unsigned>(c.size * 31 + c.offset));
  std::vector<std::uint8_t> bytes(c.size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());

  std::vector<std::string> upper = Objcopy(dir, bytes, c.offset);
  ASSERT_FALSE(upper.empty());
  // The record type follows the colon, two count digits and four address digits, so it starts at
  // index 1 + 2 + 4 = 7. This confirms that the case really exercises segment records, or really
  // does without them.
  EXPECT_EQ(std::any_of(upper.begin(), upper.end(),
                        [](const std::string& l) { return l.compare(7, 2, "02") == 0; }),
            c.segmentRecords);

  std::vector<std::string> lower = upper;
  for (auto& line : lower) {
    std::transform(line.begin(), line.end(), line.begin(),
                   [](char ch) { return static_cast<char>(std::tolower(ch)); });
  }

  for (const auto* lines : {&upper, &lower}) {
    HexTable table(*lines);
    // A fresh buffer for each pass keeps bytes loaded from the upper case text from hiding a
    // failure in the lower case one.
    std::vector<std::uint8_t> buffer(kImageBufferSize, 0xA5);
    const HexLoadResult result =
        LoadHexImage(table.Lines(), buffer.data(), buffer.size(), kMcuMaxBytes);
    const char* which = lines == &upper ? "upper case" : "lower case";
    EXPECT_EQ(result.outcome, c.outcome) << which;
    EXPECT_EQ(result.imageLength, c.imageLength) << which;

    std::vector<std::uint8_t> expected(buffer.size(), 0xA5);
    std::fill_n(expected.begin(), kMcuMaxBytes, 0);
    // Only the part below the limit is expected: for the image one byte too long this drops the
    // last byte, otherwise it is the full size. The unsigned subtraction needs an offset no
    // greater than kMcuMaxBytes.
    const std::size_t fits = std::min<std::size_t>(bytes.size(), kMcuMaxBytes - c.offset);
    std::copy_n(bytes.begin(), fits, expected.begin() + c.offset);
    // Covers the cleared gap before the offset and the untouched tail as well. Comparing inside
    // ASSERT_TRUE keeps a mismatch from printing the buffers' contents.
    ASSERT_TRUE(buffer == expected) << which;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ImagesObjcopy, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace varnel::testing
