// Writes the repository's synthetic test payloads: mcu_firmware.hex and dsp_program.txt.
//
//   gen-payloads <output folder>
//
// These are NOT the device's firmware. They are deterministic filler with the exact shape the
// updater expects, so the tool can be built, tested and demonstrated without the vendor's files.
//
// Pattern (documented in images/README.md too):
//   - Pseudo-random bytes from xorshift32 (x ^= x << 13; x ^= x >> 17; x ^= x << 5), each step
//     giving four bytes, least significant first.
//   - MCU image: seed 0x56524E4C. The first run is 58856 bytes from address 0, the generator's
//     stream with the ASCII marker kMarker written over it at offset 0x100. The lines are: an
//     extended linear address record 0000, 3679 data records (3678 of 16 bytes, then one of 8),
//     an extended linear address record 0001, one 8-byte data record at 0x0F00 in that segment
//     (absolute 0x10F00) holding the next 8 stream bytes, a start linear address record 00000000
//     and the end-of-file record: 3684 lines, upper-case digits, LF line ends.
//   - DSP program: seed 0x44535031, 6144 words, one step each, written as eight upper-case
//     hexadecimal digits per line.
//
// The build step images/tools/embed_tables.cpp recognises these payloads by their marker, their
// SHA-256 and this stream, whatever their file names: change the generator and update it too
// (the payload tests fail until both agree).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "../images/tools/test_payload_stream.h"

namespace {

constexpr std::uint32_t kMcuSeed = varnel::test_payloads::kMcuSeed;
constexpr std::uint32_t kDspSeed = varnel::test_payloads::kDspSeed;
constexpr std::size_t kFirstRunBytes = 58856;
constexpr std::uint16_t kSecondRecordAddress = 0x0F00;  // in segment 0001: absolute 0x10F00
constexpr std::size_t kDspWords = 6144;
constexpr const char* kMarker = varnel::test_payloads::kMarker;

using varnel::test_payloads::XorShift32;

std::vector<std::uint8_t> StreamBytes(XorShift32& rng, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(count + 3);
  while (bytes.size() < count) {
    std::uint32_t v = rng.Next();
    for (int i = 0; i < 4; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
  }
  bytes.resize(count);
  return bytes;
}

std::string Record(std::uint8_t type, std::uint16_t address, const std::uint8_t* data,
                   std::size_t count) {
  char buf[16];
  std::string line = ":";
  unsigned sum = static_cast<unsigned>(count) + (address >> 8u) + (address & 0xFFu) + type;
  std::snprintf(buf, sizeof buf, "%02X%04X%02X", static_cast<unsigned>(count), address,
                static_cast<unsigned>(type));
  line += buf;
  for (std::size_t i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(data[i]));
    line += buf;
    sum += data[i];
  }
  std::snprintf(buf, sizeof buf, "%02X", (0x100u - (sum & 0xFFu)) & 0xFFu);
  line += buf;
  return line;
}

std::vector<std::string> McuLines() {
  XorShift32 rng(kMcuSeed);
  std::vector<std::uint8_t> run = StreamBytes(rng, kFirstRunBytes);
  std::memcpy(run.data() + 0x100, kMarker, std::strlen(kMarker));
  std::vector<std::uint8_t> tail = StreamBytes(rng, 8);

  const std::uint8_t upper0[2] = {0x00, 0x00};
  const std::uint8_t upper1[2] = {0x00, 0x01};
  const std::uint8_t start[4] = {0x00, 0x00, 0x00, 0x00};

  std::vector<std::string> lines;
  lines.push_back(Record(0x04, 0, upper0, 2));
  for (std::size_t at = 0; at < run.size(); at += 16) {
    std::size_t n = std::min<std::size_t>(16, run.size() - at);
    lines.push_back(Record(0x00, static_cast<std::uint16_t>(at), run.data() + at, n));
  }
  lines.push_back(Record(0x04, 0, upper1, 2));
  lines.push_back(Record(0x00, kSecondRecordAddress, tail.data(), tail.size()));
  lines.push_back(Record(0x05, 0, start, 4));
  lines.push_back(Record(0x01, 0, nullptr, 0));
  return lines;
}

bool WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const std::string& line : lines) out << line << '\n';
  out.close();
  if (!out) {
    std::cerr << "gen-payloads: cannot write " << path << "\n";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: gen-payloads <output folder>\n";
    return 2;
  }
  const std::string dir = argv[1];

  std::vector<std::string> mcu = McuLines();

  XorShift32 rng(kDspSeed);
  std::vector<std::string> dsp;
  for (std::size_t i = 0; i < kDspWords; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(rng.Next()));
    dsp.emplace_back(buf);
  }

  if (!WriteLines(dir + "/mcu_firmware.hex", mcu)) return 1;
  if (!WriteLines(dir + "/dsp_program.txt", dsp)) return 1;
  return 0;
}
