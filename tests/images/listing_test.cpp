// The hex and character listing of an image.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "images/images.h"

namespace varnel::testing {
namespace {

using namespace images;

// The listing built step by step with printf-style formatting, the slow and obvious way.
std::string ReferenceListing(const std::vector<std::uint8_t>& bytes, std::uint32_t base) {
  std::string out;
  // Large enough for the longest piece: eight address digits, two spaces and the terminator take
  // 11 bytes.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X  ", base);
  std::string hex = buf;
  std::string chars = "; ";
  const std::size_t n = bytes.size();
  // Hex and character columns grow side by side and are joined when a line is complete. An empty
  // image skips the loop and yields an empty string, without even an address.
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X ", bytes[i]);
    hex += buf;
    chars += bytes[i] >= 0x20 && bytes[i] <= 0x7E ? static_cast<char>(bytes[i]) : '.';
    bool added = false;
    if ((i + 1) % 16 == 0) {
      out += hex + chars + "\r\n";
      added = true;
    } else if (i == n - 1) {
      // Each missing byte takes three columns, so 17 bytes leave one on the last line and need 3 *
      // 15 = 45 spaces. A multiple of 16 ends in the branch above and gets no padding.
      hex += std::string(3 * (16 - n % 16), ' ');
      out += hex + chars + "\r\n";
      added = true;
    }
    if (added) {
      // Prepares the next line's address, cut to 32 bits so that it wraps. After the last byte
      // this prefix is simply dropped.
      std::snprintf(buf, sizeof buf, "%08X  ", static_cast<std::uint32_t>(base + i + 1));
      hex = buf;
      chars = "; ";
    }
  }
  return out;
}

// Thirteen bytes are missing from the line, hence 3 * 13 = 39 spaces before the character column.
TEST(ImagesListing, ThreeByteExample) {
  const std::uint8_t bytes[] = {0x41, 0x42, 0x0A};
  EXPECT_EQ(ListImage(bytes, 3, 0),
            "00000000  41 42 0A " + std::string(39, ' ') + "; AB.\r\n");
}

TEST(ImagesListing, MultiplesOfSixteenGiveOnlyFullLines) {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x30 + i);
  const std::string listing = ListImage(bytes.data(), 32, 0x1000);
  EXPECT_EQ(listing,
            "00001000  30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F ; 0123456789:;<=>?\r\n"
            "00001010  40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F ; @ABCDEFGHIJKLMNO\r\n");
}

TEST(ImagesListing, ShortLastLineKeepsTheCharacterColumn) {
  std::vector<std::uint8_t> bytes(17, 0x2E);
  bytes[16] = 0x7E;
  const std::string listing = ListImage(bytes.data(), 17, 0);
  const std::string second = listing.substr(listing.find("\r\n") + 2);
  EXPECT_EQ(second, "00000010  7E " + std::string(45, ' ') + "; ~\r\n");
  // Both positions count from the start of a line, so equal values mean the separators line up, at
  // column 10 + 48 = 58.
  EXPECT_EQ(listing.find(';'), second.find(';'));
}

TEST(ImagesListing, OnlyPrintableAsciiIsShown) {
  struct Case {
    std::uint8_t byte;
    char shown;
  };
  const Case cases[] = {{0x00, '.'}, {0x1F, '.'}, {0x20, ' '}, {0x41, 'A'},
                        {0x7E, '~'}, {0x7F, '.'}, {0x80, '.'}, {0xFF, '.'}};
  for (const Case& c : cases) {
    const std::string listing = ListImage(&c.byte, 1, 0);
    // Address with two spaces, sixteen hex columns, "; ", one character and the line end: 63 in
    // all. The shown character therefore sits at index 60.
    ASSERT_EQ(listing.size(), 10u + 48u + 2u + 1u + 2u);
    EXPECT_EQ(listing[60], c.shown) << std::hex << int{c.byte};
  }
}

// The length is signed, so negative values must be treated like zero rather than turned into a
// huge unsigned count.
TEST(ImagesListing, NothingForLengthZeroOrLess) {
  const std::uint8_t byte = 0x41;
  for (std::int32_t length : {0, -1, -16, INT32_MIN}) {
    EXPECT_EQ(ListImage(&byte, length, 0), "") << length;
  }
}

TEST(ImagesListing, LineAddressesCountFromTheBaseAndWrapAt32Bits) {
  std::vector<std::uint8_t> bytes(24, 0x00);
  const std::string listing = ListImage(bytes.data(), 24, 0xFFFFFFF8u);
  EXPECT_EQ(listing.substr(0, 10), "FFFFFFF8  ");
  // A full line takes 10 + 48 + 2 + 16 + 2 = 78 characters, so the second address starts there.
  // 0xFFFFFFF8 + 0x10 wraps to 8.
  EXPECT_EQ(listing.substr(78, 10), "00000008  ");
}

TEST(ImagesListing, MatchesTheStepByStepListingOnRandomImages) {
  // The fixed seed gives the same images on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  // Sizes on and next to line boundaries, plus longer ones: 4099 is 256 full lines and a last line
  // of 3 bytes.
  for (std::size_t n : {1u, 15u, 16u, 17u, 255u, 256u, 1000u, 4099u}) {
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const std::uint32_t base = static_cast<std::uint32_t>(rng());
    ASSERT_EQ(ListImage(bytes.data(), static_cast<std::int32_t>(n), base),
              ReferenceListing(bytes, base))
        << n << " bytes at " << std::hex << base;
  }
}

}  // namespace
}  // namespace varnel::testing
