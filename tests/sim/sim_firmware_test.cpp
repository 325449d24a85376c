// The simulated device's running firmware, driven over the virtual bus: framed replies, checks of
// the frames it receives, parameter records, key derivation, unscrambling and the DSP start.
#include <gtest/gtest.h>

#include "sim/sim_device.h"
#include "tests/sim/sim_client.h"

namespace varnel::testing {
namespace {

using varnel::hid::VirtualBus;
using varnel::sim::Mode;
using varnel::sim::SimConfig;
using varnel::sim::SimDevice;

// A table whose bytes all differ from their neighbours' roles: byte i = (i * 7 + 3) mod 256.
varnel::sim::ParameterTable PatternTable(std::uint8_t selector) {
  varnel::sim::ParameterTable t{};
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<std::uint8_t>(i * 7 + 3);
  t[0] = selector;
  return t;
}

struct SimFirmware : ::testing::Test {
  void Start(SimConfig c = FastConfig()) {
    dev = std::make_unique<SimDevice>(bus, c);
    dev->PlugIn();
    client = std::make_unique<Client>(bus, varnel::sim::kRunProductId);
    ASSERT_TRUE(client->ok());
  }
  VirtualBus bus;
  std::unique_ptr<SimDevice> dev;
  std::unique_ptr<Client> client;
};

TEST_F(SimFirmware, AnswersEachPlainCommandWithOneEmptyFrame) {
  Start();
  // Reply to 0x12 spelt out: 10 02 01 00 01 12 10 03, check byte = XOR of those = 13.
  client->Drain();
  ASSERT_TRUE(client->Write(CommandFrame(0x12)));
  const auto raw = client->Read(1000ms);
  ASSERT_TRUE(raw);
  const Bytes expected{0x10, 0x02, 0x01, 0x00, 0x01, 0x12, 0x10, 0x03, 0x13};
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), raw->begin()));
  EXPECT_TRUE(std::all_of(raw->begin() + 9, raw->end(), [](auto b) { return b == 0; }));

  struct Case {
    std::uint8_t code;
    Bytes payload;
  };
  for (const Case& c : {Case{0x10, {}}, Case{0x12, {}}, Case{0x1A, {1, 0, 1, 0}}}) {
    SCOPED_TRACE(c.code);
    const auto reply = client->Command(c.code, c.payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, c.code);
    EXPECT_TRUE(reply->payload.empty());
    EXPECT_FALSE(client->Read(20ms)) << "exactly one reply per command";
  }
  EXPECT_EQ(dev->GetCounters().framedCommands, 4u);
  EXPECT_EQ(dev->GetCounters().repeats, 0u) << "the firmware never streams";
}

TEST_F(SimFirmware, IgnoresMalformedReportsAndRecordsWhy) {
  Start();
  auto frame = [](auto edit) {
    Bytes r(65, 0);
    const Bytes f = CommandFrame(0x12);
    std::copy(f.begin(), f.end(), r.begin() + 1);
    edit(r);
    return r;
  };
  struct Case {
    const char* name;
    Bytes report;
    const char* reason;
  };
  const Case cases[] = {
      {"start bytes", frame([](Bytes& r) { r[2] = 0x03; }), "10 02"},
      {"direction byte", frame([](Bytes& r) { r[3] = 0x01; }), "bytes 2 and 3"},
      {"address", frame([](Bytes& r) { r[4] = 0x02; }), "bytes 2 and 3"},
      {"length 0", frame([](Bytes& r) { r[5] = 0; }), "length byte 0"},
      {"length beyond one report", frame([](Bytes& r) { r[5] = 57; }), "length byte 57"},
      {"length off by one", frame([](Bytes& r) { r[5] = 2; }), "10 03"},
      {"closing bytes", frame([](Bytes& r) { r[8] = 0x04; }), "10 03"},
      {"check byte", frame([](Bytes& r) { r[9] ^= 0x80; }), "check byte"},
      {"report id", frame([](Bytes& r) { r[0] = 1; }), "id 01"},
      {"short report", Bytes{0x00, 0x10, 0x02, 0x00, 0x01, 0x01, 0x12, 0x10, 0x03, 0x13},
       "report of 10 bytes"},
      {"unknown code", frame([](Bytes& r) {
         const Bytes f = CommandFrame(0x77);
         std::copy(f.begin(), f.end(), r.begin() + 1);
       }),
       "unknown command 77"},
      {"payload size", frame([](Bytes& r) {
         const Bytes f = CommandFrame(0x10, {0x00});
         std::copy(f.begin(), f.end(), r.begin() + 1);
       }),
       "expected 0"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client->Drain();
    ASSERT_TRUE(client->WriteRaw(c.report));
    ASSERT_TRUE(dev->WaitUntil([&] { return dev->Refusals().size() == n + 1; }, 2000ms));
    EXPECT_NE(dev->Refusals()[n].reason.find(c.reason), std::string::npos)
        << dev->Refusals()[n].reason;
    EXPECT_EQ(dev->Refusals()[n].report, c.report);
    EXPECT_FALSE(client->Read(10ms));
    ++n;
  }
  EXPECT_EQ(dev->GetCounters().badFrames, 8u);
  // Still answering after all that.
  const auto reply = client->Command(0x10);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->code, 0x10);
}

TEST_F(SimFirmware, ServesEachParameterRecordByItsNumber) {
  SimConfig c = FastConfig();
  c.parameters = PatternTable(5);
  Start(c);
  for (std::uint8_t n = 0; n <= 10; ++n) {
    SCOPED_TRACE(static_cast<int>(n));
    const auto reply = client->Command(0xA8, {n});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->code, 0xA8);
    const std::size_t size = n < 10 ? 50 : 16;
    ASSERT_EQ(reply->payload.size(), 1 + size);
    EXPECT_EQ(reply->payload[0], n);
    for (std::size_t i = 0; i < size; ++i) {
      ASSERT_EQ(reply->payload[1 + i], c.parameters[50 * n + i]) << "byte " << i;
    }
  }
  // Record 11 does not exist: no reply, a refusal.
  client->Drain();
  ASSERT_TRUE(client->Write(CommandFrame(0xA8, {11})));
  EXPECT_FALSE(client->Read(30ms));
  ASSERT_EQ(dev->Refusals().size(), 1u);
  EXPECT_NE(dev->Refusals()[0].reason.find("record 11"), std::string::npos);
}

TEST(SimKey, DerivedFromTheSelectedRowFoldedToFourBytes) {
  // Key byte j = row[j] XOR row[j + 4], row = 8 table bytes from 5 + 16 x selector, each XOR
  // mask (which cancels in the fold). Rows filled with 01 02 04 .. 80 give 88 44 22 11.
  struct Case {
    std::uint8_t selector;
    std::uint32_t expected;
  };
  for (const Case c : {Case{0, 0x88442211u}, Case{13, 0x88442211u}, Case{31, 0x88442211u}}) {
    SCOPED_TRACE(static_cast<int>(c.selector));
    varnel::sim::ParameterTable t{};
    t.fill(0xEE);
    t[0] = c.selector;
    t[2] = 0x5A;
    const std::size_t row = 5 + 16 * std::size_t{c.selector};
    for (std::size_t i = 0; i < 8; ++i) t[row + i] = static_cast<std::uint8_t>(1u << i);
    EXPECT_EQ(varnel::sim::DeriveKey(t), c.expected);
    // Bytes right outside the row and the rest of the table do not count.
    t[row - 1] = 0x00;
    t[row + 8] = 0x00;
    t[1] = 0x00;
    EXPECT_EQ(varnel::sim::DeriveKey(t), c.expected);
  }
  // A selector above 31 reaches past the table: those bytes count as zero, no read outside.
  varnel::sim::ParameterTable t{};
  t.fill(0xEE);
  t[0] = 200;
  EXPECT_EQ(varnel::sim::DeriveKey(t), 0u);
  // The default records give a key with four non-zero bytes, so every scrambled byte changes.
  const std::uint32_t k = varnel::sim::DeriveKey(varnel::sim::DefaultParameters());
  for (int j = 0; j < 4; ++j) EXPECT_NE((k >> (8 * j)) & 0xFF, 0u) << j;
  EXPECT_LE(varnel::sim::DefaultParameters()[0], 31);
}

// A DSP image: 2-byte big-endian length, 2-byte big-endian sum of the last word's bytes, words.
Bytes DspImage(std::size_t words) {
  Bytes img(4 + 4 * words);
  for (std::size_t i = 4; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const std::size_t len = img.size();
  const unsigned sum = 0u + img[len - 4] + img[len - 3] + img[len - 2] + img[len - 1];
  img[0] = static_cast<std::uint8_t>(len >> 8);
  img[1] = static_cast<std::uint8_t>(len);
  img[2] = static_cast<std::uint8_t>(sum >> 8);
  img[3] = static_cast<std::uint8_t>(sum);
  return img;
}

// Chunk k: index high, low, then 32 image bytes (zero beyond the image), each group of four
// XOR-ed with the key's bytes, least significant first.
Bytes Chunk(const Bytes& img, std::size_t k, std::uint32_t key) {
  Bytes p{static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
  for (std::size_t i = 0; i < 32; ++i) {
    const std::size_t at = 32 * k + i;
    const auto b = at < img.size() ? img[at] : std::uint8_t{0};
    p.push_back(static_cast<std::uint8_t>(b ^ (key >> (8 * (i % 4)))));
  }
  return p;
}

// The key as the host derives it from the records it reads over the bus.
std::uint32_t KeyFromRecords(Client& c) {
  Bytes table(516, 0);
  for (std::uint8_t n = 0; n <= 10; ++n) {
    const auto r = c.Command(0xA8, {n});
    if (!r || r->payload.empty()) return 0;
    std::copy(r->payload.begin() + 1, r->payload.end(), table.begin() + 50 * n);
  }
  const std::size_t s = table[0];
  std::uint32_t key = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    const auto a = table[5 + 16 * s + j] ^ table[2];
    const auto b = table[9 + 16 * s + j] ^ table[2];
    key |= static_cast<std::uint32_t>(a ^ b) << (8 * j);
  }
  return key;
}

TEST_F(SimFirmware, UnscramblesChunksWithItsOwnKeyAndStartsAWholeProgram) {
  Start();
  const std::uint32_t key = KeyFromRecords(*client);
  EXPECT_EQ(key, dev->DeviceKey());
  ASSERT_NE(key, 0u);
  const Bytes img = DspImage(40);  // 164 bytes: chunks 0 to 5 as the host sends them
  for (std::size_t k = 0; k <= img.size() / 32; ++k) {
    const auto reply = client->Command(0x53, Chunk(img, k, key));
    ASSERT_TRUE(reply) << k;
    EXPECT_EQ(reply->code, 0x53);
  }
  const Bytes mem = dev->DspMemory();
  EXPECT_TRUE(std::equal(img.begin(), img.end(), mem.begin()));
  EXPECT_EQ(dev->GetCounters().dspChunks, img.size() / 32 + 1);
  EXPECT_FALSE(dev->DspRunning());

  ASSERT_TRUE(client->Command(0x12));
  ASSERT_TRUE(client->Write(CommandFrame(0x04)));
  ASSERT_TRUE(dev->WaitUntil([&] { return dev->DspRunning(); }, 2000ms));
  EXPECT_FALSE(client->Read(20ms)) << "0x04 has no reply";
  EXPECT_TRUE(dev->Refusals().empty());

  // A new chunk stops the program until the next 0x04.
  ASSERT_TRUE(client->Command(0x53, Chunk(img, 0, key)));
  EXPECT_FALSE(dev->DspRunning());
}

TEST_F(SimFirmware, RefusesToStartAnIncompleteOrInconsistentProgram) {
  Start();
  const std::uint32_t key = dev->DeviceKey();
  const Bytes good = DspImage(40);
  struct Case {
    const char* name;
    Bytes image;
    std::size_t skipChunk;  // a chunk never sent (SIZE_MAX: none)
    const char* reason;
  };
  Bytes badSum = good;
  badSum[3] ^= 0x01;
  Bytes zeroLength = good;
  zeroLength[0] = zeroLength[1] = 0;
  Bytes oddLength = good;
  oddLength[1] = static_cast<std::uint8_t>(oddLength[1] - 2);
  const Case cases[] = {
      {"missing chunk", good, 3, "chunk 3 never arrived"},
      {"last chunk missing", good, 5, "chunk 5 never arrived"},
      {"header sum", badSum, SIZE_MAX, "header sum"},
      {"length 0", zeroLength, SIZE_MAX, "header length 0"},
      {"length not whole words", oddLength, SIZE_MAX, "header length 162"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev->Unplug();  // memory is cleared when the firmware comes up
    dev->PlugIn();
    client = std::make_unique<Client>(bus, varnel::sim::kRunProductId);
    ASSERT_TRUE(client->ok());
    const Bytes cleared = dev->DspMemory();
    EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](auto b) { return b == 0; }));
    for (std::size_t k = 0; k <= c.image.size() / 32; ++k) {
      if (k != c.skipChunk) {
        ASSERT_TRUE(client->Command(0x53, Chunk(c.image, k, key)));
      }
    }
    const std::size_t before = dev->Refusals().size();
    ASSERT_TRUE(client->Write(CommandFrame(0x04)));
    ASSERT_TRUE(dev->WaitUntil([&] { return dev->Refusals().size() == before + 1; }, 2000ms));
    EXPECT_NE(dev->Refusals().back().reason.find(c.reason), std::string::npos)
        << dev->Refusals().back().reason;
    EXPECT_FALSE(dev->DspRunning());
  }
}

TEST_F(SimFirmware, RefusesAChunkBeyondItsMemory) {
  SimConfig c = FastConfig();
  c.dspMemoryBytes = 1024;  // chunks 0 to 31
  Start(c);
  ASSERT_TRUE(client->Command(0x53, Chunk(DspImage(300), 31, 0)));
  client->Drain();
  ASSERT_TRUE(client->Write(CommandFrame(0x53, Chunk(DspImage(300), 32, 0))));
  EXPECT_FALSE(client->Read(30ms));
  ASSERT_EQ(dev->Refusals().size(), 1u);
  EXPECT_NE(dev->Refusals()[0].reason.find("chunk 32"), std::string::npos);
  EXPECT_EQ(dev->GetCounters().dspChunks, 1u);
}

TEST_F(SimFirmware, LogsEveryReportWithItsTimeAndMode) {
  Start();
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(client->Command(0x10));
  client->Drain();
  ASSERT_TRUE(client->Write(Bytes{0x55}));  // not a frame
  ASSERT_TRUE(client->Command(0xA8, {0}));
  ASSERT_TRUE(dev->WaitUntil([&] { return dev->RequestLog().size() == 3; }, 2000ms));
  const auto log = dev->RequestLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].report[1], 0x55);
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].mode, Mode::Run);
    EXPECT_EQ(log[i].report.size(), 65u);
    EXPECT_GE(log[i].time, i == 0 ? t0 : log[i - 1].time);
  }
  EXPECT_EQ(dev->GetCounters().reports, 3u);
  EXPECT_EQ(dev->GetCounters().badFrames, 1u);
}

}  // namespace
}  // namespace varnel::testing
