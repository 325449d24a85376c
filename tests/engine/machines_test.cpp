// The three protocol machines of the update driven directly: replies in, requests, failures and
// the end out, with no event loop, no Qt and no device. Expected packets, checksums and keys are
// worked out by hand (written as hex), not by the code under test.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/dsp_download.h"
#include "engine/isp_sequence.h"
#include "engine/parameter_exchange.h"
#include "protocol/lcmd.h"
#include "tests/common/hex_bytes.h"
#include "tests/common/workflow_helpers.h"

namespace varnel::testing {
namespace {

using engine::DspDownload;
using engine::DspResult;
using engine::ExchangeResult;
using engine::IspRequest;
using engine::IspResult;
using engine::IspSequence;
using engine::ParameterExchange;

// A 64-byte raw reply of the updater: `value` in bytes 0 to 3 (little-endian), then the given
// bytes at their report offsets.
LCmd RawReply(std::uint32_t value,
              std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes = {}) {
  BSTM r(64, 0);
  for (std::size_t i = 0; i < 4; ++i) {
    r[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  for (const auto& [at, b] : bytes) {
    r.at(at) = b;
  }
  return LCmd(r);
}

// A raw reply of only 4 + `payloadBytes` bytes (a short report): `value`, then 0x5A bytes.
LCmd ShortReply(std::uint32_t value, std::size_t payloadBytes) {
  BSTM r(4 + payloadBytes, 0x5A);
  for (std::size_t i = 0; i < 4; ++i) {
    r[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  return LCmd(r);
}

// A 64-byte raw reply: `value`, then `bytes` from report offset `at` on.
LCmd RawReplyWith(std::uint32_t value, std::size_t at, const std::vector<std::uint8_t>& bytes) {
  BSTM r(64, 0);
  for (std::size_t i = 0; i < 4; ++i) {
    r[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  std::copy(bytes.begin(), bytes.end(), r.begin() + static_cast<std::ptrdiff_t>(at));
  return LCmd(r);
}

// A reply that echoes `request` and carries `packetNo` in bytes 4 to 7.
LCmd GoodReply(const IspRequest& request, std::uint32_t packetNo) {
  return RawReply(request.checksum, {{4, static_cast<std::uint8_t>(packetNo)},
                                     {5, static_cast<std::uint8_t>(packetNo >> 8)},
                                     {6, static_cast<std::uint8_t>(packetNo >> 16)},
                                     {7, static_cast<std::uint8_t>(packetNo >> 24)}});
}

// A request's packet written out: its first bytes, zeros up to 70.
std::vector<std::uint8_t> Packet(const std::string& head) {
  std::vector<std::uint8_t> p = Hex(head);
  p.resize(70, 0);
  return p;
}

std::uint32_t PacketNoOf(const IspRequest& r) {
  return static_cast<std::uint32_t>(r.bytes.at(4)) |
         (static_cast<std::uint32_t>(r.bytes.at(5)) << 8) |
         (static_cast<std::uint32_t>(r.bytes.at(6)) << 16) |
         (static_cast<std::uint32_t>(r.bytes.at(7)) << 24);
}

// The image the tests send: i * 13 + 1 at offset i, in a buffer of exactly `bufferSize` bytes
// (so that a read past it lands in the sanitizer's red zone) filled with `fill` after `length`.
std::vector<std::uint8_t> Image(std::size_t length, std::size_t bufferSize, std::uint8_t fill = 0) {
  std::vector<std::uint8_t> image(bufferSize, fill);
  for (std::size_t i = 0; i < length && i < bufferSize; ++i) {
    image[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  return image;
}

// Drives `seq`, begun already with `first` as its request, with good replies (each giving the
// request's packet number + 1) until the request of `step` is the one awaited.
IspRequest AdvanceTo(IspSequence& seq, IspRequest first, std::int32_t step) {
  IspRequest r = std::move(first);
  while (r.step != step) {
    const IspResult result = seq.OnReply(GoodReply(r, PacketNoOf(r) + 1));
    EXPECT_EQ(result.kind, IspResult::Kind::Next) << "at step " << r.step;
    if (result.kind != IspResult::Kind::Next || r.step == engine::kIspReset) {
      ADD_FAILURE() << "step " << step << " not reached";
      return r;
    }
    r = result.next;
  }
  return r;
}

// Runs a whole sequence over `image` with good replies; returns the requests in order.
std::vector<IspRequest> RunWhole(IspSequence& seq, const std::vector<std::uint8_t>& image,
                                 std::int32_t length) {
  std::vector<IspRequest> sent{seq.Begin(image.data(), length, image.size())};
  while (sent.back().awaitsReply && sent.size() < 200) {
    const IspResult result = seq.OnReply(GoodReply(sent.back(), PacketNoOf(sent.back()) + 1));
    EXPECT_EQ(result.kind, IspResult::Kind::Next);
    if (result.kind != IspResult::Kind::Next) {
      break;
    }
    sent.push_back(result.next);
  }
  return sent;
}

// ---- the updater's ISP sequence ----

// One whole sequence over a 104-byte image: the request of every step (its 70 bytes, the checksum
// its reply must echo, caption, gate, progress) after the reply to the step before. Packet
// numbers are taken from reply byte 4 alone after steps 2 to 8 and from bytes 4 to 7 after a
// program packet; the Device ID note shows the configuration words not yet read (zero).
TEST(IspSequenceTest, RequestOfEveryStep) {
  struct Case {
    // The reply to the step before, bytes at their report offsets (Connect: none, Begin).
    std::vector<std::pair<std::size_t, std::uint8_t>> reply;
    std::int32_t step;
    std::string head;
    std::uint32_t checksum;
    const char* caption;
    int gateMs;
    std::optional<std::int32_t> progress;
  };
  // The image's first 48 bytes (i * 13 + 1), then bytes 48 to 103.
  const std::string head48 =
      "01 0E 1B 28 35 42 4F 5C 69 76 83 90 9D AA B7 C4 D1 DE EB F8 05 12 1F 2C"
      " 39 46 53 60 6D 7A 87 94 A1 AE BB C8 D5 E2 EF FC 09 16 23 30 3D 4A 57 64";
  const std::string bytes48to103 =
      "71 7E 8B 98 A5 B2 BF CC D9 E6 F3 00 0D 1A 27 34 41 4E 5B 68 75 82 8F 9C A9 B6 C3 D0"
      " DD EA F7 04 11 1E 2B 38 45 52 5F 6C 79 86 93 A0 AD BA C7 D4 E1 EE FB 08 15 22 2F 3C";
  // clang-format off
  const Case cases[] = {
      {{}, 2, "80 00 00 00 01 00 00 00 00", 0x81, "Connect", 20, std::nullopt},
      // 0x1234: only the low byte, in the number field and again in byte 8.
      {{{4, 0x34}, {5, 0x12}}, 3, "81 00 00 00 34 00 00 00 34", 0xE9, "Sync Package", 20,
       std::nullopt},
      {{{4, 0x05}, {5, 0x01}}, 4, "82 00 00 00 05 00 00 00 00", 0x87, "Get Firmware Version", 20,
       std::nullopt},
      {{{4, 0xFE}, {5, 0x02}}, 5, "83 00 00 00 FE 00 00 00 00", 0x181, "Get Device ID", 20,
       std::nullopt},
      // Device id 0x11223344 in bytes 8 to 11.
      {{{4, 0x07}, {8, 0x44}, {9, 0x33}, {10, 0x22}, {11, 0x11}}, 6,
       "84 00 00 00 07 00 00 00 00", 0x8B, "Read Config", 20, std::nullopt},
      // Configuration words 0xAABBCCDD and 0x01020304; Sync Program numbers from 1 again.
      {{{4, 0x99}, {8, 0xDD}, {9, 0xCC}, {10, 0xBB}, {11, 0xAA}, {12, 0x04}, {13, 0x03},
        {14, 0x02}, {15, 0x01}}, 7,
       "81 00 00 00 01 00 00 00 01", 0x83, "Sync Program", 20, std::nullopt},
      // 0x1FF: byte 4 alone (FF) + 1 = 0x100 in all four bytes, address 0, length 104 (0x68),
      // the first 48 bytes: 0x85 + 0x01 + 0x68 + 5496 = 0x1666.
      {{{4, 0xFF}, {5, 0x01}}, 8, "85 00 00 00 00 01 00 00 00 00 00 00 68 00 00 00 " + head48,
       0x1666, "Start Program", 1000, std::nullopt},
      // 0x123: byte 4 alone (0x23) + 1 = 0x24, progress (36 - 3) / 2 = 16; bytes 48 to 103 (the
      // rest of the image): 0x24 + their sum = 0x1C10. The offset reaches 104: the last packet.
      {{{4, 0x23}, {5, 0x01}}, 9, "00 00 00 00 24 00 00 00 " + bytes48to103, 0x1C10,
       "Mcu Programing 16", 200, 16},
      // 0x12345 in all four bytes + 1.
      {{{4, 0x45}, {5, 0x23}, {6, 0x01}}, 10, "86 00 00 00 46 23 01 00 00", 0xF0, "MCU Reset", 0,
       0},
  };
  // clang-format on
  const std::vector<std::uint8_t> image = Image(104, 4096, 0xEE);
  IspSequence seq;
  EXPECT_EQ(seq.AwaitedStep(), engine::kIspNotStarted);
  IspRequest r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    if (c.step == engine::kIspConnect) {
      r = seq.Begin(image.data(), 104, image.size());
      EXPECT_EQ(seq.ProgressMaximum(), 2);  // 104 / 56 + 1
      EXPECT_EQ(seq.ProgressDone(), 0);
    } else {
      BSTM bytes(64, 0);
      for (std::size_t i = 0; i < 4; ++i) {
        bytes[i] = static_cast<std::uint8_t>(r.checksum >> (8 * i));
      }
      for (const auto& [at, b] : c.reply) {
        bytes.at(at) = b;
      }
      ASSERT_TRUE(seq.Echoes(LCmd(bytes)));
      const IspResult result = seq.OnReply(LCmd(bytes));
      ASSERT_EQ(result.kind, IspResult::Kind::Next);
      if (r.step == engine::kIspDeviceId) {
        EXPECT_EQ(result.note,
                  std::optional<std::string>("Device ID : 11223344, 00000000, 00000000"));
      } else {
        EXPECT_EQ(result.note, std::nullopt);
      }
      r = result.next;
    }
    EXPECT_EQ(r.step, c.step);
    EXPECT_EQ(r.bytes, Packet(c.head));
    EXPECT_EQ(r.checksum, c.checksum);
    EXPECT_EQ(r.caption, c.caption);
    EXPECT_EQ(r.gateMs, c.gateMs);
    EXPECT_EQ(r.progress, c.progress);
    EXPECT_EQ(r.awaitsReply, c.step != engine::kIspReset);
    EXPECT_EQ(seq.AwaitedStep(), c.step == engine::kIspReset ? engine::kIspIdle : c.step);
  }
  // The reset was sent: the image is in whole, and what the updater told is kept.
  EXPECT_EQ(seq.ProgressDone(), 2);
  EXPECT_EQ(seq.DeviceId(), 0x11223344u);
  EXPECT_EQ(seq.Config0(), 0xAABBCCDDu);
  EXPECT_EQ(seq.Config1(), 0x01020304u);
  EXPECT_FALSE(seq.Echoes(RawReply(0xF0))) << "the reset awaits no reply";
}

// Every step's bad reply: an echo wrong in one bit, or a report too short for the fields the
// step reads (the packet number; the identity word; both configuration words; all four bytes of
// a program packet's number). The sequence stops at the step with its error text and its
// channel rule, and then awaits nothing. StepFailure gives the same for a reply that never comes.
TEST(IspSequenceTest, FailureOfEveryStep) {
  struct Case {
    std::int32_t step;
    const char* error;
    bool releasesChannel;
    std::size_t payloadNeeded;  // one byte less is too short
  };
  const Case cases[] = {
      {2, "ISP Start Error !!", true, 1},      {3, "ISP Sync Error !!", true, 1},
      {4, "Erase All Error !!", false, 1},     {5, "Get ID Error !!", true, 8},
      {6, "Erase All Error !!", false, 12},    {7, "Erase All Error !!", false, 1},
      {8, "Program Start Error !!", false, 1}, {9, "Program Data Error !!", false, 4},
  };
  const std::vector<std::uint8_t> image = Image(1000, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const IspResult deadline = IspSequence::StepFailure(c.step);
    EXPECT_EQ(deadline.kind, IspResult::Kind::Failed);
    EXPECT_EQ(deadline.failedStep, c.step);
    ASSERT_NE(deadline.error, nullptr);
    EXPECT_STREQ(deadline.error, c.error);
    EXPECT_EQ(deadline.releasesChannel, c.releasesChannel);

    // A wrong echo, one bit at a time over all 32.
    for (int bit = 0; bit < 32; ++bit) {
      IspSequence seq;
      const IspRequest r = AdvanceTo(seq, seq.Begin(image.data(), 1000, image.size()), c.step);
      const LCmd reply = RawReply(r.checksum ^ (1u << bit), {{4, 0x10}});
      ASSERT_FALSE(seq.Echoes(reply)) << bit;
      const IspResult result = seq.OnReply(reply);
      ASSERT_EQ(result.kind, IspResult::Kind::Failed) << bit;
      ASSERT_EQ(result.failedStep, c.step) << bit;
      ASSERT_NE(result.error, nullptr);
      EXPECT_STREQ(result.error, c.error);
      EXPECT_EQ(result.releasesChannel, c.releasesChannel);
      ASSERT_EQ(seq.AwaitedStep(), engine::kIspIdle) << bit;
      ASSERT_FALSE(seq.Echoes(RawReply(r.checksum))) << "a failed sequence awaits nothing";
    }

    // The right echo in a report too short for the step: refused, never thrown.
    {
      IspSequence seq;
      const IspRequest r = AdvanceTo(seq, seq.Begin(image.data(), 1000, image.size()), c.step);
      const LCmd reply = ShortReply(r.checksum, c.payloadNeeded - 1);
      EXPECT_TRUE(seq.Echoes(reply));
      IspResult result;
      EXPECT_NO_THROW(result = seq.OnReply(reply));
      EXPECT_EQ(result.kind, IspResult::Kind::Failed);
      EXPECT_EQ(result.failedStep, c.step);
      ASSERT_NE(result.error, nullptr);
      EXPECT_STREQ(result.error, c.error);
      EXPECT_EQ(result.releasesChannel, c.releasesChannel);
      EXPECT_EQ(seq.AwaitedStep(), engine::kIspIdle);
    }
    // Just long enough: taken.
    {
      IspSequence seq;
      const IspRequest r = AdvanceTo(seq, seq.Begin(image.data(), 1000, image.size()), c.step);
      const IspResult result = seq.OnReply(ShortReply(r.checksum, c.payloadNeeded));
      EXPECT_EQ(result.kind, IspResult::Kind::Next);
      EXPECT_EQ(result.next.step, c.step == 9 ? 9 : c.step + 1);
    }
  }
  // No error for what awaits no reply.
  for (const std::int32_t step : {engine::kIspNotStarted, engine::kIspIdle, engine::kIspReset}) {
    EXPECT_EQ(IspSequence::StepFailure(step).error, nullptr) << step;
    EXPECT_FALSE(IspSequence::StepFailure(step).releasesChannel) << step;
  }
}

// A short Read Config reply changes neither configuration word: the next sequence's Device ID
// note still shows the words read before.
TEST(IspSequenceTest, RefusedReadConfigKeepsTheWordsReadBefore) {
  const std::vector<std::uint8_t> image = Image(200, 200);
  IspSequence seq;
  IspRequest r = AdvanceTo(seq, seq.Begin(image.data(), 200, image.size()), engine::kIspReadConfig);
  ASSERT_EQ(seq.OnReply(RawReply(r.checksum, {{8, 0x01}, {12, 0x02}})).kind, IspResult::Kind::Next);
  r = AdvanceTo(seq, seq.Begin(image.data(), 200, image.size()), engine::kIspReadConfig);
  // Room for the first word, not the second.
  ASSERT_EQ(seq.OnReply(ShortReply(r.checksum, 8)).kind, IspResult::Kind::Failed);
  EXPECT_EQ(seq.Config0(), 1u);
  EXPECT_EQ(seq.Config1(), 2u);
  r = AdvanceTo(seq, seq.Begin(image.data(), 200, image.size()), engine::kIspDeviceId);
  const IspResult result = seq.OnReply(RawReply(r.checksum, {{8, 0x05}}));
  EXPECT_EQ(result.note, std::optional<std::string>("Device ID : 00000005, 00000001, 00000002"));
}

// Images around the packet boundaries, sent whole with good replies: Start Program carries the
// buffer's first 48 bytes whatever the length (bytes past it included) and announces the
// length; program packets of 56 bytes follow while image remains, the last padded with zeros
// (never with buffer bytes past the length); each packet's gate and the progress counts.
TEST(IspSequenceTest, ImageSplitIntoProgramPackets) {
  struct Case {
    std::int32_t length;
    std::vector<std::size_t> dataBytes;  // image bytes in each program packet
    std::vector<int> gates;              // each program packet's
    std::int32_t progressMaximum;        // length / 56 + 1
  };
  const Case cases[] = {
      {1, {0}, {200}, 1},
      {48, {0}, {200}, 1},
      {49, {1}, {200}, 1},
      {104, {56}, {200}, 2},
      {105, {56, 1}, {200, 200}, 2},
      {150, {56, 46}, {200, 200}, 3},
      {160, {56, 56}, {200, 200}, 3},
      // 104 + 56 < 161: one more packet follows the next, so its reply is due at 20 ms.
      {161, {56, 56, 1}, {20, 200, 200}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const auto length = static_cast<std::size_t>(c.length);
    const std::vector<std::uint8_t> image = Image(length, 512, 0xEE);
    IspSequence seq;
    const std::vector<IspRequest> sent = RunWhole(seq, image, c.length);
    ASSERT_GE(sent.size(), 3u);
    ASSERT_EQ(sent.back().step, engine::kIspReset);

    const IspRequest& start = *(sent.end() - static_cast<std::ptrdiff_t>(c.dataBytes.size()) - 2);
    ASSERT_EQ(start.step, engine::kIspStartProgram);
    EXPECT_EQ(start.bytes[12], static_cast<std::uint8_t>(c.length));
    EXPECT_EQ(std::vector<std::uint8_t>(start.bytes.begin() + 16, start.bytes.begin() + 64),
              std::vector<std::uint8_t>(image.begin(), image.begin() + 48));

    // Each program packet: its share of the image from offset 48 on, then zeros only.
    std::vector<const IspRequest*> packets;
    for (const IspRequest& r : sent) {
      if (r.step == engine::kIspProgramData) {
        packets.push_back(&r);
      }
    }
    ASSERT_EQ(packets.size(), c.dataBytes.size());
    std::size_t offset = 48;
    std::vector<int> gates;
    std::vector<std::string> captions;
    for (std::size_t k = 0; k < packets.size(); ++k) {
      const BSTM& bytes = packets[k]->bytes;
      const auto n = static_cast<std::ptrdiff_t>(c.dataBytes[k]);
      EXPECT_TRUE(std::equal(bytes.begin() + 8, bytes.begin() + 8 + n,
                             image.begin() + static_cast<std::ptrdiff_t>(offset)))
          << "packet " << k;
      EXPECT_TRUE(
          std::all_of(bytes.begin() + 8 + n, bytes.end(), [](std::uint8_t b) { return b == 0; }))
          << "packet " << k;
      offset += c.dataBytes[k];
      gates.push_back(packets[k]->gateMs);
      captions.push_back(packets[k]->caption);
    }
    EXPECT_EQ(offset, std::max<std::size_t>(48, length)) << "every image byte sent once";
    EXPECT_EQ(gates, c.gates);
    // Sync Program's reply 2, Start Program 3, the packets 5, 7, 9, ...: counts 1, 2, 3.
    std::vector<std::string> expectedCaptions;
    for (std::size_t k = 1; k <= c.dataBytes.size(); ++k) {
      expectedCaptions.push_back("Mcu Programing " + std::to_string(k));
    }
    EXPECT_EQ(captions, expectedCaptions);
    EXPECT_EQ(seq.ProgressMaximum(), c.progressMaximum);
    EXPECT_EQ(seq.ProgressDone(), c.progressMaximum);
  }
}

// A buffer shorter than the length claims: nothing is read past it, and the sequence ends with
// the buffer's last byte (the exact-size buffers put a read past them in the red zone).
TEST(IspSequenceTest, LengthBeyondTheBufferReadsNothingPastIt) {
  struct Case {
    std::size_t bufferSize;
    std::vector<std::size_t> dataBytes;
  };
  const Case cases[] = {{20, {0}}, {60, {12}}, {130, {56, 26}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bufferSize);
    const std::vector<std::uint8_t> image = Image(c.bufferSize, c.bufferSize);
    IspSequence seq;
    const std::vector<IspRequest> sent = RunWhole(seq, image, 1000);
    ASSERT_EQ(sent.back().step, engine::kIspReset);
    std::size_t offset = 48;
    std::size_t packets = 0;
    for (const IspRequest& r : sent) {
      if (r.step == engine::kIspStartProgram) {
        const auto n = static_cast<std::ptrdiff_t>(std::min<std::size_t>(48, c.bufferSize));
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + n, r.bytes.begin() + 16));
        EXPECT_TRUE(std::all_of(r.bytes.begin() + 16 + n, r.bytes.end(),
                                [](std::uint8_t b) { return b == 0; }));
      } else if (r.step == engine::kIspProgramData) {
        ASSERT_LT(packets, c.dataBytes.size());
        const auto n = static_cast<std::ptrdiff_t>(c.dataBytes[packets]);
        if (n > 0) {
          EXPECT_TRUE(std::equal(r.bytes.begin() + 8, r.bytes.begin() + 8 + n,
                                 image.begin() + static_cast<std::ptrdiff_t>(offset)));
        }
        EXPECT_TRUE(std::all_of(r.bytes.begin() + 8 + n, r.bytes.end(),
                                [](std::uint8_t b) { return b == 0; }));
        offset += c.dataBytes[packets];
        ++packets;
      }
    }
    EXPECT_EQ(packets, c.dataBytes.size());
  }
}

// The reply gate of the steps before Start Program reads the image offset the previous
// sequence left: 0 before the first (20 ms while more than a packet of image exists), the
// length after a completed one (200 ms), 48 after a completed image shorter than 48 bytes, and
// wherever a stopped one ended. Start Program's is 1000 ms whatever the offset.
TEST(IspSequenceTest, GateIntervalsCarryOverFromThePreviousSequence) {
  struct Case {
    const char* name;
    std::optional<std::int32_t> previousLength;  // a completed sequence before
    std::int32_t stopAfterPackets;               // or one stopped after this many (0: none)
    std::int32_t length;
    int gateBeforeStart;
  };
  const Case cases[] = {
      {"first, 150", std::nullopt, 0, 150, 20},
      {"first, 57", std::nullopt, 0, 57, 20},
      {"first, 56", std::nullopt, 0, 56, 200},  // 0 + 56 = 56
      {"after 150, 150", 150, 0, 150, 200},
      {"after 90, 150", 90, 0, 150, 20},   // 90 + 56 < 150
      {"after 94, 150", 94, 0, 150, 200},  // 94 + 56 = 150
      {"after 1, 150", 1, 0, 150, 20},     // offset 48: 104 < 150
      {"after 1, 104", 1, 0, 104, 200},
      {"stopped at 160, 217", std::nullopt, 2, 217, 20},  // 160 + 56 < 217
      {"stopped at 160, 216", std::nullopt, 2, 216, 200},
  };
  const std::vector<std::uint8_t> image = Image(1000, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IspSequence seq;
    if (c.previousLength) {
      ASSERT_EQ(RunWhole(seq, image, *c.previousLength).back().step, engine::kIspReset);
    } else if (c.stopAfterPackets > 0) {
      IspRequest r =
          AdvanceTo(seq, seq.Begin(image.data(), 1000, image.size()), engine::kIspProgramData);
      for (std::int32_t k = 1; k < c.stopAfterPackets; ++k) {
        r = seq.OnReply(GoodReply(r, PacketNoOf(r) + 1)).next;
      }
      seq.Stop();
      ASSERT_EQ(seq.AwaitedStep(), engine::kIspIdle);
    }
    IspRequest r = seq.Begin(image.data(), c.length, image.size());
    while (r.step != engine::kIspStartProgram) {
      EXPECT_EQ(r.gateMs, c.gateBeforeStart) << r.caption;
      r = seq.OnReply(GoodReply(r, PacketNoOf(r) + 1)).next;
    }
    EXPECT_EQ(r.gateMs, 1000);
  }
}

// The Device ID note shows the identity just read with the configuration words of the previous
// sequence (zero in the first).
TEST(IspSequenceTest, DeviceIdNoteShowsThePreviousConfigurationWords) {
  const std::vector<std::uint8_t> image = Image(300, 300);
  IspSequence seq;
  struct Round {
    std::vector<std::uint8_t> id;      // reply bytes 8 to 11
    std::vector<std::uint8_t> config;  // reply bytes 8 to 15
    const char* note;
  };
  const Round rounds[] = {
      {Hex("44 33 22 11"), Hex("0D F0 AD 0B EF BE AD DE"),
       "Device ID : 11223344, 00000000, 00000000"},
      {Hex("88 77 66 55"), Hex("01 00 00 00 02 00 00 00"),
       "Device ID : 55667788, 0BADF00D, DEADBEEF"},
      {Hex("FF FF FF FF"), Hex("00 00 00 00 00 00 00 00"),
       "Device ID : FFFFFFFF, 00000001, 00000002"},
  };
  for (const Round& round : rounds) {
    SCOPED_TRACE(round.note);
    IspRequest r = AdvanceTo(seq, seq.Begin(image.data(), 300, image.size()), engine::kIspDeviceId);
    const IspResult idReply = seq.OnReply(RawReplyWith(r.checksum, 8, round.id));
    ASSERT_EQ(idReply.kind, IspResult::Kind::Next);
    EXPECT_EQ(idReply.note, std::optional<std::string>(round.note));
    r = idReply.next;
    const IspResult configReply = seq.OnReply(RawReplyWith(r.checksum, 8, round.config));
    ASSERT_EQ(configReply.kind, IspResult::Kind::Next);
    EXPECT_EQ(configReply.note, std::nullopt);
    seq.Stop();  // a stopped sequence passes its words on like a completed one
  }
  EXPECT_EQ(seq.DeviceId(), 0xFFFFFFFFu);
  EXPECT_EQ(seq.Config0(), 0u);
  EXPECT_EQ(seq.Config1(), 0u);
}

// After a program packet the whole 32-bit number of its reply counts and the next packet
// carries it + 1, modulo 2^32; the progress count is (number - 3) / 2 of the number read as
// signed, truncated toward zero.
TEST(IspSequenceTest, ProgramPacketNumbersAboveByteAndWrapAround) {
  struct Case {
    std::uint32_t replied;
    std::string numberBytes;  // bytes 4 to 7 of the next packet
    std::int32_t progress;
  };
  const Case cases[] = {
      {0x000000FF, "00 01 00 00", 126},          // 256: (256 - 3) / 2
      {0x00012344, "45 23 01 00", 37281},        // 0x12345 = 74565
      {0x7FFFFFFE, "FF FF FF 7F", 1073741822},   // 2147483647
      {0x7FFFFFFF, "00 00 00 80", -1073741825},  // -2147483648: (-2^31 - 3) / 2
      {0xFFFFFFFE, "FF FF FF FF", -2},           // -1
      {0xFFFFFFFF, "00 00 00 00", -1},           // wraps to 0: -3 / 2
  };
  const std::vector<std::uint8_t> image = Image(1000, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.numberBytes);
    IspSequence seq;
    const IspRequest first =
        AdvanceTo(seq, seq.Begin(image.data(), 1000, image.size()), engine::kIspProgramData);
    const IspResult result = seq.OnReply(GoodReply(first, c.replied));
    ASSERT_EQ(result.kind, IspResult::Kind::Next);
    EXPECT_EQ(result.next.step, engine::kIspProgramData);
    EXPECT_EQ(
        std::vector<std::uint8_t>(result.next.bytes.begin() + 4, result.next.bytes.begin() + 8),
        Hex(c.numberBytes));
    EXPECT_EQ(result.next.progress, c.progress);
    EXPECT_EQ(result.next.caption, "Mcu Programing " + std::to_string(c.progress));
    EXPECT_EQ(seq.ProgressDone(), c.progress);
  }
  // After steps 2 to 8 only byte 4 counts: a reply of 0xFFFFFFFF to Sync Program gives Start
  // Program the number 0xFF + 1.
  IspSequence seq;
  const IspRequest sync =
      AdvanceTo(seq, seq.Begin(image.data(), 1000, image.size()), engine::kIspSyncProgram);
  const IspResult start = seq.OnReply(GoodReply(sync, 0xFFFFFFFF));
  EXPECT_EQ(PacketNoOf(start.next), 0x100u);
}

// ---- the parameter exchange ----

// Record `number` as the firmware sends it: its number, then its bytes of `table`.
std::vector<std::uint8_t> RecordOf(const std::array<std::uint8_t, 516>& table,
                                   std::uint8_t number) {
  const std::size_t count = number == 10 ? 16 : 50;
  std::vector<std::uint8_t> p{number};
  for (std::size_t i = 0; i < count; ++i) {
    p.push_back(table[50u * number + i]);
  }
  return p;
}

std::vector<std::uint8_t> Record(std::uint8_t number, std::size_t bytes, std::uint8_t first) {
  std::vector<std::uint8_t> p{number};
  for (std::size_t i = 0; i < bytes; ++i) {
    p.push_back(static_cast<std::uint8_t>(first + i));
  }
  return p;
}

// A framed reply of the firmware with the parameter code: 10 02 01 00 length A8 payload 10 03
// check.
LCmd ParamReply(const std::vector<std::uint8_t>& payload) {
  return LCmd(FramedReply(0xA8, payload));
}

// The table i * 7 + 11 at offset i (mod 256), with a selector and a mask.
std::array<std::uint8_t, 516> KeyTable(std::uint8_t selector, std::uint8_t mask) {
  std::array<std::uint8_t, 516> t{};
  for (std::size_t i = 0; i < t.size(); ++i) {
    t[i] = static_cast<std::uint8_t>(i * 7 + 11);
  }
  t[0] = selector;
  t[2] = mask;
  return t;
}

std::vector<BSTM> Frames(std::initializer_list<const char*> hex) {
  std::vector<BSTM> frames;
  for (const char* h : hex) {
    frames.push_back(Hex(h));
  }
  return frames;
}

// The good run: 0x10 and the request for record 0, then for each record the request for the
// next (0x1A 01 00 01 00 first, after record 0), and the key once record 10 is in. Each frame
// written out by hand (check = XOR of the bytes before it).
TEST(ParameterExchangeTest, GoodRunSendsTheFramesInOrderAndYieldsTheKey) {
  const std::vector<BSTM> afterRecord[] = {
      Frames({"10 02 00 01 05 1A 01 00 01 00 10 03 1F", "10 02 00 01 02 A8 01 10 03 AB"}),
      Frames({"10 02 00 01 02 A8 02 10 03 A8"}),
      Frames({"10 02 00 01 02 A8 03 10 03 A9"}),
      Frames({"10 02 00 01 02 A8 04 10 03 AE"}),
      Frames({"10 02 00 01 02 A8 05 10 03 AF"}),
      Frames({"10 02 00 01 02 A8 06 10 03 AC"}),
      Frames({"10 02 00 01 02 A8 07 10 03 AD"}),
      Frames({"10 02 00 01 02 A8 08 10 03 A2"}),
      Frames({"10 02 00 01 02 A8 09 10 03 A3"}),
      Frames({"10 02 00 01 02 A8 0A 10 03 A0"}),
  };
  // Selector 9: the row at 149..156 lies across records 2 and 3; 1E 25 2C 33 3A 41 48 4F, the
  // mask cancels in the fold: 1E^3A 25^41 2C^48 33^4F = 24 64 64 7C.
  const std::array<std::uint8_t, 516> table = KeyTable(9, 0x5A);
  ParameterExchange exchange;
  EXPECT_FALSE(exchange.Running());
  EXPECT_EQ(exchange.Begin(),
            Frames({"10 02 00 01 01 10 10 03 11", "10 02 00 01 02 A8 00 10 03 AA"}));
  EXPECT_TRUE(exchange.Running());
  for (std::uint8_t n = 0; n < 10; ++n) {
    SCOPED_TRACE(static_cast<int>(n));
    const ExchangeResult result = exchange.OnReply(ParamReply(RecordOf(table, n)));
    ASSERT_EQ(result.kind, ExchangeResult::Kind::Next);
    EXPECT_EQ(result.requests, afterRecord[n]);
    EXPECT_EQ(exchange.RecordsTaken(), n + 1);
  }
  const ExchangeResult done = exchange.OnReply(ParamReply(RecordOf(table, 10)));
  EXPECT_EQ(done.kind, ExchangeResult::Kind::Done);
  EXPECT_EQ(done.key, 0x7C646424u);
  EXPECT_TRUE(done.requests.empty());
  EXPECT_EQ(exchange.RecordsTaken(), 11);
  EXPECT_FALSE(exchange.Running());
  EXPECT_EQ(exchange.Table(), table);
  // A copy after the end changes nothing.
  EXPECT_EQ(exchange.OnReply(ParamReply(RecordOf(table, 10))).kind, ExchangeResult::Kind::Ignored);

  // A new exchange starts from an empty table.
  exchange.Begin();
  EXPECT_EQ(exchange.RecordsTaken(), 0);
  EXPECT_TRUE(std::all_of(exchange.Table().begin(), exchange.Table().end(),
                          [](std::uint8_t b) { return b == 0; }));
}

// Only the record asked for last is taken, at the place its number says: a copy of a record
// taken already, or a record not asked for (before or after), changes nothing and asks for
// nothing. The final record stores 16 bytes however many it carries.
TEST(ParameterExchangeTest, CopiesAndRecordsNotAskedForAreIgnored) {
  ParameterExchange exchange;
  exchange.Begin();
  for (std::uint8_t n = 0; n < 3; ++n) {
    ASSERT_EQ(exchange.OnReply(ParamReply(Record(n, 50, 0x10))).kind, ExchangeResult::Kind::Next);
  }
  const auto before = exchange.Table();
  for (const int other : {5, 10, 1, 0, 2, 4}) {
    SCOPED_TRACE(other);
    const ExchangeResult result =
        exchange.OnReply(ParamReply(Record(static_cast<std::uint8_t>(other), 50, 0x40)));
    EXPECT_EQ(result.kind, ExchangeResult::Kind::Ignored);
    EXPECT_TRUE(result.requests.empty());
    EXPECT_EQ(exchange.RecordsTaken(), 3);
    EXPECT_EQ(exchange.Table(), before);
    EXPECT_TRUE(exchange.Running());
  }
  // A copy too short for its record is a copy all the same: ignored, not refused.
  EXPECT_EQ(exchange.OnReply(ParamReply(Record(1, 3, 0x40))).kind, ExchangeResult::Kind::Ignored);

  const ExchangeResult taken = exchange.OnReply(ParamReply(Record(3, 50, 0x40)));
  EXPECT_EQ(taken.kind, ExchangeResult::Kind::Next);
  EXPECT_EQ(taken.requests, Frames({"10 02 00 01 02 A8 04 10 03 AE"}));
  for (std::size_t i = 0; i < 50; ++i) {
    ASSERT_EQ(exchange.Table()[150 + i], 0x40 + i) << i;
  }
  EXPECT_EQ(exchange.Table()[149], 0x10 + 49);
  EXPECT_EQ(exchange.Table()[200], 0);
  EXPECT_EQ(exchange.OnReply(ParamReply(Record(3, 50, 0x70))).kind, ExchangeResult::Kind::Ignored);
  EXPECT_EQ(exchange.Table()[150], 0x40);

  for (std::uint8_t n = 4; n < 10; ++n) {
    ASSERT_EQ(exchange.OnReply(ParamReply(Record(n, 50, 0x01))).kind, ExchangeResult::Kind::Next);
  }
  // The final record carrying 30 bytes (selector 0x10 from record 0 fits: row 261..268).
  EXPECT_EQ(exchange.OnReply(ParamReply(Record(10, 30, 0x90))).kind, ExchangeResult::Kind::Done);
  for (std::size_t i = 0; i < 16; ++i) {
    ASSERT_EQ(exchange.Table()[500 + i], 0x90 + i) << i;
  }
  EXPECT_EQ(exchange.Table()[499], 0x01 + 49);
}

// Replies refused: a record number beyond 10 (also when it is not the one asked for), an empty
// payload, a record too short for itself. The exchange ends; nothing is stored; nothing more
// is taken, not even the record that was awaited.
TEST(ParameterExchangeTest, RefusesRecordsOutsideTheTableAndShortRecords) {
  struct Case {
    const char* name;
    std::uint8_t awaited;
    std::vector<std::uint8_t> payload;
  };
  const Case cases[] = {
      {"record 11 while 10 is awaited", 10, Record(11, 16, 0x80)},
      {"record 200 while 4 is awaited", 4, Record(200, 50, 0x80)},
      {"record 255 while 0 is awaited", 0, Record(255, 50, 0x80)},
      {"empty payload", 0, {}},
      {"record 2 of 49 bytes", 2, Record(2, 49, 0x30)},
      {"record 0 of 1 byte", 0, Record(0, 1, 0x30)},
      {"final record of 15 bytes", 10, Record(10, 15, 0x30)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParameterExchange exchange;
    exchange.Begin();
    for (std::uint8_t n = 0; n < c.awaited; ++n) {
      ASSERT_EQ(exchange.OnReply(ParamReply(Record(n, 50, 0x11))).kind, ExchangeResult::Kind::Next);
    }
    const auto before = exchange.Table();
    const ExchangeResult result = exchange.OnReply(ParamReply(c.payload));
    EXPECT_EQ(result.kind, ExchangeResult::Kind::Failed);
    EXPECT_TRUE(result.requests.empty());
    EXPECT_FALSE(exchange.Running());
    EXPECT_EQ(exchange.RecordsTaken(), c.awaited);
    EXPECT_EQ(exchange.Table(), before);
    EXPECT_EQ(exchange.OnReply(ParamReply(Record(c.awaited, 50, 0x22))).kind,
              ExchangeResult::Kind::Ignored);
    EXPECT_EQ(exchange.Table(), before);
  }
  // Record 10 while record 0 is awaited names a place in the table: ignored, not refused.
  ParameterExchange exchange;
  exchange.Begin();
  EXPECT_EQ(exchange.OnReply(ParamReply(Record(10, 16, 0x80))).kind, ExchangeResult::Kind::Ignored);
  EXPECT_TRUE(exchange.Running());
}

// The selector (byte 0 of record 0) is judged once all records are in: row 31 is the last that
// fits; 32 and beyond are refused after record 10, with no key.
TEST(ParameterExchangeTest, SelectorBeyondRow31IsRefusedOnceAllRecordsAreIn) {
  struct Case {
    std::uint8_t selector;
    ExchangeResult::Kind kind;
    std::uint32_t key;
  };
  // Row 31 at 501..508: BE C5 CC D3 DA E1 E8 EF; BE^DA C5^E1 CC^E8 D3^EF = 64 24 24 3C.
  const Case cases[] = {{31, ExchangeResult::Kind::Done, 0x3C242464},
                        {32, ExchangeResult::Kind::Failed, 0},
                        {255, ExchangeResult::Kind::Failed, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.selector));
    const std::array<std::uint8_t, 516> table = KeyTable(c.selector, 0x3C);
    ParameterExchange exchange;
    exchange.Begin();
    for (std::uint8_t n = 0; n < 10; ++n) {
      ASSERT_EQ(exchange.OnReply(ParamReply(RecordOf(table, n))).kind, ExchangeResult::Kind::Next);
    }
    const ExchangeResult result = exchange.OnReply(ParamReply(RecordOf(table, 10)));
    EXPECT_EQ(result.kind, c.kind);
    EXPECT_EQ(result.key, c.key);
    EXPECT_TRUE(result.requests.empty());
    EXPECT_FALSE(exchange.Running());
    EXPECT_EQ(exchange.RecordsTaken(), 11);
    EXPECT_EQ(exchange.Table(), table);
  }
}

// The key: the 8 bytes 5 into row S of the table, XOR the mask, folded to four (byte j XOR byte
// j + 4), least significant first. Only the selector, the mask and those 8 bytes count. Rows and
// keys worked out by hand from the table i * 7 + 11.
TEST(ParameterExchangeTest, KeyDerivation) {
  struct Case {
    std::uint8_t selector;
    std::uint8_t mask;
    std::uint32_t key;
  };
  const Case cases[] = {
      // Row 5..12: 2E 35 3C 43 4A 51 58 5F; 2E^4A 35^51 3C^58 43^5F = 64 64 64 1C.
      {0, 0x00, 0x1C646464},
      // Row 149..156: 1E 25 2C 33 3A 41 48 4F; 1E^3A 25^41 2C^48 33^4F = 24 64 64 7C.
      {9, 0x5A, 0x7C646424},
      // Row 213..220: DE E5 EC F3 FA 01 08 0F; DE^FA E5^01 EC^08 F3^0F = 24 E4 E4 FC.
      {13, 0xFF, 0xFCE4E424},
      // Row 501..508: BE C5 CC D3 DA E1 E8 EF; BE^DA C5^E1 CC^E8 D3^EF = 64 24 24 3C.
      {31, 0x3C, 0x3C242464},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.selector));
    std::array<std::uint8_t, 516> table = KeyTable(c.selector, c.mask);
    std::uint32_t key = 0;
    ASSERT_TRUE(ParameterExchange::DeriveKey(table, &key));
    EXPECT_EQ(key, c.key);
    // Every other byte may change without changing the key.
    const std::size_t row = 5 + 16u * c.selector;
    for (std::size_t i = 1; i < table.size(); ++i) {
      if (i != 2 && (i < row || i >= row + 8)) {
        table[i] = static_cast<std::uint8_t>(~table[i]);
      }
    }
    key = 0;
    ASSERT_TRUE(ParameterExchange::DeriveKey(table, &key));
    EXPECT_EQ(key, c.key);
  }
  for (const int selector : {32, 200, 255}) {
    std::uint32_t key = 0xCAFEF00D;
    EXPECT_FALSE(
        ParameterExchange::DeriveKey(KeyTable(static_cast<std::uint8_t>(selector), 0), &key))
        << selector;
    EXPECT_EQ(key, 0xCAFEF00Du) << "left as it was";
  }
}

// ---- the DSP download ----

// Chunks 0 to length / 32, both ends included, each 32 bytes of the buffer (past the length
// too) XOR-ed with the key's bytes least significant first, the index high byte first; an
// acknowledgement of each lets the next go, and the one of chunk length / 32 ends the download.
// Frames written out by hand for the buffer i at offset i and key A1B2C3D4.
TEST(DspDownloadTest, ChunksAreScrambledAndCountedToLengthOver32) {
  std::vector<std::uint8_t> buffer(128);
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    buffer[i] = static_cast<std::uint8_t>(i);
  }
  DspDownload download;
  EXPECT_FALSE(download.Running());
  const BSTM first = download.Begin(buffer.data(), 100, buffer.size(), 0xA1B2C3D4);
  // 00^D4 01^C3 02^B2 03^A1 04^D4 ... 1F^A1.
  EXPECT_EQ(first, Hex("10 02 00 01 23 53 00 00 D4 C2 B0 A2 D0 C6 B4 A6 DC CA B8 AA D8 CE BC AE"
                       " C4 D2 A0 B2 C0 D6 A4 B6 CC DA A8 BA C8 DE AC BE 10 03 70"));
  EXPECT_TRUE(download.Running());
  EXPECT_EQ(download.ChunkCount(), 3);

  std::vector<BSTM> sent{first};
  std::vector<std::int32_t> acknowledged;
  std::vector<std::string> captions;
  for (int guard = 0; guard < 10; ++guard) {
    const DspResult result = download.OnAck();
    acknowledged.push_back(result.acknowledged);
    captions.push_back(result.caption);
    if (result.kind == DspResult::Kind::Done) {
      EXPECT_TRUE(result.request.empty());
      break;
    }
    sent.push_back(result.request);
  }
  EXPECT_EQ(acknowledged, (std::vector<std::int32_t>{0, 1, 2, 3}));
  EXPECT_EQ(captions, (std::vector<std::string>{"Dsp Progrmming 0", "Dsp Progrmming 1",
                                                "Dsp Progrmming 2", "Dsp Progrmming 3"}));
  EXPECT_FALSE(download.Running());
  ASSERT_EQ(sent.size(), 4u);
  // Chunk 3: bytes 96..127 (60^D4 61^C3 ... 7F^A1), 28 of them past the length.
  EXPECT_EQ(sent[3], Hex("10 02 00 01 23 53 00 03 B4 A2 D0 C2 B0 A6 D4 C6 BC AA D8 CA B8 AE DC CE"
                         " A4 B2 C0 D2 A0 B6 C4 D6 AC BA C8 DA A8 BE CC DE 10 03 73"));
  for (std::size_t k = 0; k < sent.size(); ++k) {
    ASSERT_EQ(sent[k].size(), 43u);
    EXPECT_EQ(sent[k][7], k);
  }
}

// The number of chunks for lengths around the chunk size; an index above 255 goes high byte
// first; with key 0 the chunks carry the buffer unchanged.
TEST(DspDownloadTest, ChunkCountForLengths) {
  struct Case {
    std::int32_t length;
    std::int32_t lastChunk;
  };
  const Case cases[] = {{0, 0}, {31, 0}, {32, 1}, {63, 1}, {64, 2}, {8223, 256}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(c.lastChunk + 1) * 32);
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      buffer[i] = static_cast<std::uint8_t>(i * 5 + 3);
    }
    DspDownload download;
    std::vector<BSTM> sent{download.Begin(buffer.data(), c.length, buffer.size(), 0)};
    EXPECT_EQ(download.ChunkCount(), c.lastChunk);
    DspResult result = download.OnAck();
    while (result.kind == DspResult::Kind::Next && sent.size() < 300) {
      sent.push_back(result.request);
      result = download.OnAck();
    }
    EXPECT_EQ(result.kind, DspResult::Kind::Done);
    EXPECT_EQ(result.acknowledged, c.lastChunk);
    ASSERT_EQ(sent.size(), static_cast<std::size_t>(c.lastChunk) + 1);
    // Key 0: the payload after the index is the buffer itself.
    BSTM image;
    for (const BSTM& frame : sent) {
      image.insert(image.end(), frame.begin() + 8, frame.begin() + 40);
    }
    EXPECT_EQ(image, buffer);
    if (c.lastChunk == 256) {
      EXPECT_EQ(sent.back()[6], 0x01);
      EXPECT_EQ(sent.back()[7], 0x00);
      EXPECT_EQ(sent[255][6], 0x00);
      EXPECT_EQ(sent[255][7], 0xFF);
    }
  }
}

// Begin refuses, sending nothing, a download whose chunks would read past the buffer (or from
// no buffer); the last chunk needs the 32 bytes from 32 * (length / 32) on.
TEST(DspDownloadTest, ChunksPastTheBufferAreRefusedAtTheStart) {
  struct Case {
    std::int32_t length;
    std::size_t bufferSize;
    bool refused;
  };
  const Case cases[] = {{100, 128, false}, {100, 127, true}, {96, 127, true},
                        {95, 96, false},   {0, 32, false},   {0, 31, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.length << " in " << c.bufferSize);
    const std::vector<std::uint8_t> buffer(c.bufferSize, 0x42);
    DspDownload download;
    if (c.refused) {
      EXPECT_THROW(download.Begin(buffer.data(), c.length, buffer.size(), 1), std::out_of_range);
      EXPECT_FALSE(download.Running());
    } else {
      EXPECT_EQ(download.Begin(buffer.data(), c.length, buffer.size(), 1).size(), 43u);
      EXPECT_TRUE(download.Running());
    }
  }
  DspDownload download;
  EXPECT_THROW(download.Begin(nullptr, 10, 1024, 0), std::out_of_range);
  EXPECT_FALSE(download.Running());
}

}  // namespace
}  // namespace varnel::testing
