/*
 * Checks the byte layout of the protocol's packets in both directions, without a device. The
 * encoding tests compare whole frames with hand-written hex, and the parsing tests feed byte
 * vectors to LCmd and compare address, command, value and payload. The command class tests cover
 * how a DSP chunk is cut from an image and scrambled, and how program data goes out raw. A frame
 * here is 10 02, two bytes, a length byte, the command, the payload, 10 03 and a check byte, so it
 * is the payload plus nine bytes. The cases are independent of each other and share only small
 * helpers for building byte vectors.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/commands.h"
#include "protocol/lcmd.h"
#include "tests/common/hex_bytes.h"

namespace varnel::testing {
namespace {

// The first argument is taken by value, so the bytes are appended to a copy and the caller's
// vector stays as it was.
BSTM Concat(BSTM a, const BSTM& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Consecutive byte values make a shifted or dropped byte show up in a comparison. The cast wraps
// after 0xFF, so Filled(3, 0xFF) gives FF 00 01.
BSTM Filled(std::size_t size, std::uint8_t start) {
  BSTM v(size);
  for (std::size_t i = 0; i < size; ++i) {
    v[i] = static_cast<std::uint8_t>(start + i);
  }
  return v;
}

// --- Encoding ------------------------------------------------------------------------------

struct FramedCase {
  const char* name;
  // Kept as a callable so that the packet is built inside the loop, under the trace that names its
  // case.
  std::function<BSTM()> encode;
  const char* expected;
};

// The length byte counts the command and the payload: four payload bytes give 05. Payload bytes
// equal to the markers 10, 02 or 03 go out as they are, so a reader has to find the end by length
// or position and not by searching for 10 03.
TEST(ProtocolEncode, FramedFormTable) {
  const std::vector<FramedCase> cases = {
      {"keep-alive", [] { return EncodePacket(LCmd(1, 0x12), kFormFramed); },
       "10 02 00 01 01 12 10 03 13"},
      {"default packet", [] { return EncodePacket(LCmd(), kFormFramed); },
       "10 02 00 00 01 00 10 03 00"},
      {"one byte", [] { return EncodePacket(CM_MCS_CMD(1, 0xA8, 0x03), kFormFramed); },
       "10 02 00 01 02 A8 03 10 03 A9"},
      {"record 0", [] { return EncodePacket(CM_MCS_CMD(1, 0xA8, 0x00), kFormFramed); },
       "10 02 00 01 02 A8 00 10 03 AA"},
      {"payload 10 unstuffed",
       [] { return EncodePacket(CM_MCS_CMD(1, 0xA8, 0x10), kFormFramed); },
       "10 02 00 01 02 A8 10 10 03 BA"},
      {"four bytes in order",
       [] { return EncodePacket(CM_MCS_CMD(1, 0x1A, 0x01, 0x00, 0x01, 0x00), kFormFramed); },
       "10 02 00 01 05 1A 01 00 01 00 10 03 1F"},
      {"payload 10 03 unchanged",
       [] { return EncodePacket(CM_MCS_CMD(1, 0x20, 0x10, 0x03, 0x10, 0x03), kFormFramed); },
       "10 02 00 01 05 20 10 03 10 03 10 03 25"},
      {"code 0x10 no payload", [] { return EncodePacket(CM_MCS_CMD(1, 0x10), kFormFramed); },
       "10 02 00 01 01 10 10 03 11"},
      {"iap reset", [] { return EncodePacket(CM_MCS_IAP_RESET(8), kFormFramed); },
       "10 02 00 01 01 08 10 03 09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const BSTM got = c.encode();
    EXPECT_EQ(got, Hex(c.expected));
    // Every frame: length byte = size - 8 and the check byte is the XOR of all before it.
    ASSERT_GE(got.size(), 9U);
    EXPECT_EQ(got[4], got.size() - 8);
    // For the keep-alive frame, the XOR of 10 02 00 01 01 12 10 03 is 13, its last byte. The loop
    // stops one short so that the check byte is not folded into itself.
    std::uint8_t x = 0;
    for (std::size_t i = 0; i + 1 < got.size(); ++i) x = static_cast<std::uint8_t>(x ^ got[i]);
    EXPECT_EQ(got.back(), x);
  }
}

// The raw form carries the payload alone, so a command without payload encodes to nothing. A form
// value that is neither raw nor framed also yields an empty packet instead of falling back to one
// of the two.
TEST(ProtocolEncode, FormSelectsRawFramedOrNothing) {
  const CM_MCS_CMD cmd(1, 0xA8, 0x03);
  EXPECT_EQ(EncodePacket(cmd, kFormRaw), Hex("03"));  // address and code not sent
  EXPECT_EQ(EncodePacket(CM_MCS_CMD(7, 0x99, 1, 2, 3, 4), kFormRaw), Hex("01 02 03 04"));
  EXPECT_TRUE(EncodePacket(CM_MCS_CMD(1, 0x12), kFormRaw).empty());
  for (int form : {2, 3, 0x80, 0xFF}) {
    SCOPED_TRACE(form);
    EXPECT_TRUE(EncodePacket(cmd, static_cast<PacketForm>(form)).empty());
  }
}

TEST(ProtocolEncode, FramedPayloadLimit) {
  // 254 bytes is the largest payload whose length byte (255) is exact.
  const BSTM largest = Filled(kMaxFramedPayload, 0);
  const CM_MCS_PROGRAM_DATA fits(largest.data(), largest.size());
  const BSTM frame = EncodePacket(fits, kFormFramed);
  ASSERT_EQ(frame.size(), kMaxFramedPayload + 9);
  EXPECT_EQ(frame[4], 0xFF);
  // The way back: length byte 255 less one for the command gives the parser all 254 payload bytes.
  EXPECT_EQ(LCmd(frame).Payload(), largest);

  // One more byte would wrap the length byte to 0: no frame is produced at all.
  const BSTM tooBig = Filled(kMaxFramedPayload + 1, 0);
  const CM_MCS_PROGRAM_DATA over(tooBig.data(), tooBig.size());
  EXPECT_TRUE(EncodePacket(over, kFormFramed).empty());
  EXPECT_EQ(EncodePacket(over, kFormRaw), tooBig);  // raw form has no such limit
}

// --- Shape test and parsing ----------------------------------------------------------------

TEST(ProtocolParse, IsFrameAnyLength) {
  struct Case {
    const char* bytes;
    bool frame;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"10", false},
      {"10 02", false},
      {"10 02 10", false},
      {"10 02 10 03", false},  // the two pairs cannot overlap
      {"10 02 10 03 00", true},
      {"10 02 01 00 01 53 10 03 FF", true},
      {"10 02 01 00 01 53 10 03", false},     // check byte missing: 10 03 not in place
      {"10 02 01 00 01 53 10 04 00", false},  // wrong end
      {"10 03 01 00 01 53 10 03 00", false},  // wrong start
      {"11 02 01 00 01 53 10 03 00", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const BSTM v = Hex(c.bytes);
    // A heap block of exactly the given size so a stray read is caught by ASan.
    auto exact = std::make_unique<std::uint8_t[]>(v.size());
    std::copy(v.begin(), v.end(), exact.get());
    EXPECT_EQ(IsFrame(exact.get(), v.size()), c.frame);
    EXPECT_EQ(IsFrame(v), c.frame);
  }
  // A null pointer is refused even with a length that a frame could have, so the pointer has to be
  // tested before the first byte is read.
  EXPECT_FALSE(IsFrame(nullptr, 9));
}

struct ParseCase {
  const char* name;
  BSTM received;
  std::uint8_t address;
  std::uint8_t command;
  // Only the raw form fills this, from its first four bytes, lowest byte first; a frame leaves it
  // 0.
  std::uint32_t value;
  BSTM payload;
};

void CheckParse(const std::vector<ParseCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LCmd p(c.received);
    EXPECT_EQ(p.Address(), c.address);
    EXPECT_EQ(p.Command(), c.command);
    EXPECT_EQ(p.Value(), c.value);
    EXPECT_EQ(p.Payload(), c.payload);
  }
}

// The parser takes the address from byte 2, while the encoder writes it at byte 3 and puts 00 at
// byte 2. That is why our own command frame, encoded with address 1, parses as address 0. The
// check byte is not verified on receipt, and the payload's extent comes from the length byte, so a
// 10 03 inside it does not cut it short.
TEST(ProtocolParse, WellFormedReplies) {
  const BSTM raw1234 = Concat(Hex("34 12 00 00 05"), Filled(59, 0x40));
  // Nine bytes and 55 more make 64, so positions 61 and 62 are where a frame of this size has its
  // closing 10 03. The length byte 04 then limits the payload to three bytes, and the filler is
  // ignored.
  BSTM lookalike = Concat(Hex("10 02 00 00 04 77 01 02 03"), Filled(55, 0x20));
  lookalike[61] = 0x10;
  lookalike[62] = 0x03;
  CheckParse({
      {"empty payload", Hex("10 02 01 00 01 53 10 03 5A"), 1, 0x53, 0, {}},
      {"any check byte", Hex("10 02 01 00 01 53 10 03 00"), 1, 0x53, 0, {}},
      {"three bytes", Hex("10 02 01 00 04 A8 05 11 22 10 03 EE"), 1, 0xA8, 0, Hex("05 11 22")},
      {"payload holds 10 03", Hex("10 02 01 00 04 A8 10 03 22 10 03 00"), 1, 0xA8, 0,
       Hex("10 03 22")},
      {"own command frame", EncodePacket(CM_MCS_CMD(1, 0x1A, 1, 0, 1, 0), kFormFramed), 0,
       0x1A, 0, Hex("01 00 01 00")},
      {"raw 0x1234", raw1234, 0, 0, 0x1234, Concat(Hex("05"), Filled(59, 0x40))},
      {"raw max value", Concat(Hex("FF FF FF FF"), BSTM(60, 0xAB)), 0, 0, 4294967295U,
       BSTM(60, 0xAB)},
      {"raw little-endian", Concat(Hex("01 02 03 84"), BSTM(60)), 0, 0, 0x84030201U, BSTM(60)},
      // A 64-byte raw reply with 10 02 in front and 10 03 at 61, 62 is taken as a frame.
      {"raw lookalike", lookalike, 0, 0x77, 0, Hex("01 02 03")},
  });
}

// Fields are read at fixed positions and a missing one stays 0, even where the closing 10 03 lies
// on top of them. In the 7-byte frame the length is read as 0x10, the command as 03 and the
// payload as the one byte left, 09. A length byte of 0 must give an empty payload and not wrap
// when the command is subtracted.
TEST(ProtocolParse, MalformedVectorsTakeOnlyBytesThatExist) {
  BSTM longLength = Hex("10 02 01 00 FF 53 AA BB 10 03 00");
  CheckParse({
      {"empty", {}, 0, 0, 0, {}},
      {"1 byte", Hex("34"), 0, 0, 0x34, {}},
      {"2 bytes", Hex("34 12"), 0, 0, 0x1234, {}},
      {"3 bytes frame start", Hex("10 02 10"), 0, 0, 0x100210, {}},
      {"4 bytes", Hex("10 02 10 03"), 0, 0, 0x03100210, {}},
      {"raw short", Hex("01 00 00 00 AA BB"), 0, 0, 1, Hex("AA BB")},
      {"raw long: bytes past 63 ignored", Filled(70, 0), 0, 0, 0x03020100, Filled(60, 4)},
      {"length 0", Hex("10 02 01 00 00 53 10 03 00"), 1, 0x53, 0, {}},
      {"length past the end", longLength, 1, 0x53, 0, Hex("AA BB 10 03 00")},
      {"5-byte frame", Hex("10 02 10 03 09"), 0x10, 0, 0, {}},
      {"6-byte frame", Hex("10 02 01 10 03 09"), 1, 0x09, 0, {}},
      {"7-byte frame", Hex("10 02 01 07 10 03 09"), 1, 0x03, 0, Hex("09")},
      {"8-byte frame, length 0", Hex("10 02 01 00 00 10 03 09"), 1, 0x10, 0, {}},
  });
}

TEST(ProtocolParse, PayloadAtIsRangeTested) {
  const LCmd p(Hex("10 02 01 00 04 A8 05 11 22 10 03 00"));
  EXPECT_EQ(p.PayloadAt(0), 0x05);
  EXPECT_EQ(p.PayloadAt(2), 0x22);
  EXPECT_THROW((void)p.PayloadAt(3), std::out_of_range);
  // The largest index catches a range test that adds to the index first: the sum would wrap to a
  // small number and pass.
  EXPECT_THROW((void)p.PayloadAt(std::numeric_limits<std::size_t>::max()), std::out_of_range);
  EXPECT_THROW((void)LCmd().PayloadAt(0), std::out_of_range);
  EXPECT_THROW((void)LCmd(Hex("10 02 01 00 00 53 10 03 00")).PayloadAt(0), std::out_of_range);
}

// --- Command classes -----------------------------------------------------------------------

TEST(ProtocolCommands, DspChunkScrambleFixture) {
  const BSTM image = Filled(64, 0);
  // Chunk 1 is image bytes 0x20 to 0x3F, XORed with the key's bytes from the lowest up, repeating
  // every four: 20^11 = 31, 21^22 = 03, 22^33 = 11, 23^44 = 67. The chunk index goes in front as
  // two unscrambled bytes, high byte first.
  const CM_MCS_DSP_BYTE_PROG chunk(1, image.data(), image.size(), 0x44332211U);
  EXPECT_EQ(chunk.Address(), 1);
  EXPECT_EQ(chunk.Command(), 0x53);
  EXPECT_EQ(chunk.Value(), 0U);
  EXPECT_EQ(chunk.Payload(),
            Hex("00 01 31 03 11 67 35 07 15 63 39 0B 19 6F 3D 0F 1D 6B"
                "   21 13 01 77 25 17 05 73 29 1B 09 7F 2D 1F 0D 7B"));
  const BSTM frame = EncodePacket(chunk, kFormFramed);
  EXPECT_EQ(frame.size(), 43U);
  // 35 is the command, two index bytes and 32 data bytes.
  EXPECT_EQ(frame[4], 35);
}

TEST(ProtocolCommands, DspChunkIndexBytesAndInverse) {
  // Sized so that index 0x1234, the highest one tested, is exactly the last chunk of the image.
  const BSTM image = Filled(32 * 0x1235, 0x5A);
  struct Case {
    std::int32_t index;
    std::uint8_t high;
    std::uint8_t low;
    std::uint32_t key;
  };
  const std::vector<Case> cases = {
      {0, 0x00, 0x00, 0x00000000U},
      {16, 0x00, 0x10, 0xDEADBEEFU},  // 0x10 goes out once, not doubled
      {256, 0x01, 0x00, 0x01020304U},
      {0x1234, 0x12, 0x34, 0xFFFFFFFFU},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    const CM_MCS_DSP_BYTE_PROG chunk(c.index, image.data(), image.size(), c.key);
    const BSTM& p = chunk.Payload();
    ASSERT_EQ(p.size(), 34U);
    EXPECT_EQ(p[0], c.high);
    EXPECT_EQ(p[1], c.low);
    // Scrambling again with the same key gives back the image bytes.
    BSTM back;
    for (std::size_t i = 0; i < 32; ++i) {
      // With key 0xDEADBEEF, i = 0 to 3 gives EF, BE, AD, DE, and i = 4 starts again at EF.
      const auto k = static_cast<std::uint8_t>(c.key >> (8 * (i % 4)));
      back.push_back(static_cast<std::uint8_t>(p[2 + i] ^ k));
    }
    const auto start = image.begin() + 32 * c.index;
    EXPECT_EQ(back, BSTM(start, start + 32));
    const BSTM frame = EncodePacket(chunk, kFormFramed);
    ASSERT_EQ(frame.size(), 43U);
    // The six header bytes come first, so the index bytes are at 6 and 7.
    EXPECT_EQ(frame[6], c.high);
    EXPECT_EQ(frame[7], c.low);
  }
}

// A chunk needs all of its 32 bytes inside the image: index 1 fits in 64 bytes but not in 63. The
// extreme indices guard the arithmetic of the range test, since 32 times the smallest index wraps
// to 0 in 32 bits and would pass for chunk 0.
TEST(ProtocolCommands, DspChunkOutsideImageThrows) {
  struct Case {
    std::int32_t index;
    std::size_t imageSize;
    bool fits;
  };
  const std::vector<Case> cases = {
      {0, 32, true},
      {1, 64, true},
      {0, 31, false},
      {1, 63, false},
      {2, 64, false},
      {-1, 64, false},
      {std::numeric_limits<std::int32_t>::min(), 64, false},
      {std::numeric_limits<std::int32_t>::max(), 64, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.index << " in " << c.imageSize);
    // Exactly imageSize bytes on the heap, so any read past them is caught by ASan.
    auto image = std::make_unique<std::uint8_t[]>(c.imageSize);
    if (c.fits) {
      EXPECT_EQ(CM_MCS_DSP_BYTE_PROG(c.index, image.get(), c.imageSize, 0).Payload().size(), 34U);
    } else {
      EXPECT_THROW(CM_MCS_DSP_BYTE_PROG(c.index, image.get(), c.imageSize, 0), std::out_of_range);
    }
  }
  // The size alone would fit here; the null image is what must be refused.
  EXPECT_THROW(CM_MCS_DSP_BYTE_PROG(0, nullptr, 64, 0), std::out_of_range);
}

// Program data has no address or command of its own, so the raw form sends exactly the bytes
// given, and the size argument decides how many are used: 56 takes the first 56 of 70. Unlike a
// DSP chunk, a null pointer does not throw here but leaves the payload empty.
TEST(ProtocolCommands, ProgramDataGoesOutRaw) {
  const BSTM packet = Filled(70, 0x0E);
  const CM_MCS_PROGRAM_DATA cmd(packet.data(), packet.size());
  EXPECT_EQ(cmd.Address(), 0);
  EXPECT_EQ(cmd.Command(), 0);
  EXPECT_EQ(EncodePacket(cmd, kFormRaw), packet);
  EXPECT_EQ(CM_MCS_PROGRAM_DATA(packet.data(), 56).Payload(), BSTM(packet.begin(), packet.begin() + 56));
  EXPECT_TRUE(CM_MCS_PROGRAM_DATA(nullptr, 70).Payload().empty());
}

}  // namespace
}  // namespace varnel::testing
