// The DSP image builder: header, byte order, cleared and untouched parts of the buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "images/images.h"

namespace varnel::testing {
namespace {

using namespace images;

// Neither 0 nor a byte of the fixed words below, so a byte that was cleared can be told from one
// that was never touched.
constexpr std::uint8_t kSentinel = 0xA5;

// Gives neighbouring words different values and, for the most part, different bytes within a word,
// so a swapped byte order or a shifted word shows. Word 1 is 0x01010203 and word 2 is 0x02020406.
// Larger sums are cut to their low 32 bits by the cast.
std::vector<std::uint32_t> CountingWords(std::size_t n) {
  std::vector<std::uint32_t> words(n);
  for (std::size_t i = 0; i < n; ++i) {
    words[i] = static_cast<std::uint32_t>(0x01000000u * (i % 251) + 0x10203u * i);
  }
  return words;
}

TEST(ImagesDspImage, LaysOutHeaderAndWordsMostSignificantByteFirst) {
  std::vector<std::uint32_t> words = CountingWords(kDspWordCount);
  words.back() = 0xFF80017Fu;  // byte sum 0xFF + 0x80 + 0x01 + 0x7F = 0x01FF
  std::vector<std::uint8_t> buffer(kImageBufferSize, kSentinel);

  const std::int32_t length = BuildDspImage(words, buffer.data(), buffer.size());

  ASSERT_EQ(length, 24580);
  EXPECT_EQ(buffer[0], 0x60);
  EXPECT_EQ(buffer[1], 0x04);
  EXPECT_EQ(buffer[2], 0x01);
  EXPECT_EQ(buffer[3], 0xFF);
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Word i follows the 4-byte header, so word 0 is at offset 4 and word 6143 at 24576. Reading
    // back with shifts keeps the check independent of the byte order of the machine running it.
    const std::uint8_t* at = &buffer[4 + 4 * i];
    const std::uint32_t readBack = std::uint32_t{at[0]} << 24 | std::uint32_t{at[1]} << 16 |
                                   std::uint32_t{at[2]} << 8 | at[3];
    ASSERT_EQ(readBack, words[i]) << "word " << i;
  }
  // The rest of the cleared range must hold zeros, not what an earlier image left there.
  for (std::size_t i = 24580; i < kDspClearedBytes; ++i) {
    ASSERT_EQ(buffer[i], 0) << "byte " << i << " must be cleared";
  }
  // Beyond that range the builder must not write, even though the buffer it was given is larger.
  for (std::size_t i = kDspClearedBytes; i < buffer.size(); ++i) {
    ASSERT_EQ(buffer[i], kSentinel) << "byte " << i << " must be left as it was";
  }
}

TEST(ImagesDspImage, HeaderSumIsTheLastWordsByteSumOnly) {
  struct Case {
    std::uint32_t first;
    std::uint32_t last;
    std::uint8_t hi;
    std::uint8_t lo;
  };
  // The sum is stored high byte first: 0x01020304 gives 10, or 00 0A, and 0x80808080 gives 512, or
  // 02 00. The first word changes too, to show that it has no part in the sum.
  const Case cases[] = {
      {0x00000000u, 0x00000000u, 0x00, 0x00},
      {0xFFFFFFFFu, 0x01020304u, 0x00, 0x0A},
      {0x12345678u, 0xFFFFFFFFu, 0x03, 0xFC},  // the largest sum, 1020
      {0xFFFFFFFFu, 0x80808080u, 0x02, 0x00},
  };
  for (const Case& c : cases) {
    // The words in between are all ones, so counting any of them by mistake would change the
    // header.
    std::vector<std::uint32_t> words(kDspWordCount, 0xFFFFFFFFu);
    words.front() = c.first;
    words.back() = c.last;
    std::vector<std::uint8_t> buffer(kImageBufferSize, kSentinel);
    ASSERT_EQ(BuildDspImage(words, buffer.data(), buffer.size()), 24580);
    EXPECT_EQ(buffer[2], c.hi) << std::hex << c.last;
    EXPECT_EQ(buffer[3], c.lo) << std::hex << c.last;
  }
}

TEST(ImagesDspImage, LengthFollowsTheWordCount) {
  struct Case {
    std::size_t words;
    std::int32_t length;
  };
  // The largest image whose length the 16-bit header holds is 4 + 4 x 16382 = 65532 bytes.
  const Case cases[] = {{0, 4}, {1, 8}, {16382, 65532}};
  for (const Case& c : cases) {
    std::vector<std::uint32_t> words(c.words, 0x01020304u);
    std::vector<std::uint8_t> buffer(kImageBufferSize, kSentinel);
    ASSERT_EQ(BuildDspImage(words, buffer.data(), buffer.size()), c.length) << c.words;
    EXPECT_EQ(buffer[0], static_cast<std::uint8_t>(c.length >> 8));
    EXPECT_EQ(buffer[1], static_cast<std::uint8_t>(c.length));
    // Each word is 0x01020304, with a byte sum of 1 + 2 + 3 + 4 = 10. Without words there is no
    // last word, and the sum is 0.
    EXPECT_EQ(buffer[3], c.words == 0 ? 0 : 10);
  }
}

TEST(ImagesDspImage, RefusesAnImageThatDoesNotFitAndLeavesTheBufferAlone) {
  struct Case {
    const char* why;
    std::size_t words;
    std::size_t bufferSize;
  };
  // 16383 words would need 4 + 4 x 16383 = 65536 bytes, one more than 16 bits can express. In the
  // second case the buffer is one byte short of 24580.
  const Case cases[] = {
      {"length beyond the 16-bit header", 16383, kImageBufferSize},
      {"buffer too small for the image", kDspWordCount, 24579},
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> words(c.words, 0x01020304u);
    // Exactly the stated size on the heap, so a write beyond it is an overflow.
    auto buffer = std::make_unique<std::uint8_t[]>(c.bufferSize);
    std::fill_n(buffer.get(), c.bufferSize, kSentinel);
    EXPECT_EQ(BuildDspImage(words, buffer.get(), c.bufferSize), -1) << c.why;
    // Every byte must still be the sentinel, so the size checks have to come before the header is
    // written or anything is cleared.
    EXPECT_EQ(std::count(buffer.get(), buffer.get() + c.bufferSize, kSentinel),
              static_cast<std::ptrdiff_t>(c.bufferSize))
        << c.why;
  }
}

TEST(ImagesDspImage, SmallBufferIsClearedOnlyAsFarAsItGoes) {
  std::vector<std::uint32_t> words(kDspWordCount, 0x01020304u);
  auto buffer = std::make_unique<std::uint8_t[]>(24600);
  std::fill_n(buffer.get(), 24600, kSentinel);
  // Only 20 bytes remain after the image. The clearing has to stop at the buffer's end, and the
  // exact-size heap block makes a write past it detectable.
  ASSERT_EQ(BuildDspImage(words, buffer.get(), 24600), 24580);
  for (std::size_t i = 24580; i < 24600; ++i) EXPECT_EQ(buffer[i], 0) << i;
}

}  // namespace
}  // namespace varnel::testing
