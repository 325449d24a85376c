// Build-time step: checks the MCU Intel HEX file and the DSP program file, decides from their
// content whether they are the repository's synthetic test payloads, and writes a C++ source
// holding them as the constant tables mcuHexLines and dspProgramWords.
//
//   varnel_embed_tables <mcu .hex> <dsp words .txt> <output .cpp> <summary .cmake>
//
// Any malformed input stops with "<file>:<line>: error: <what>" on stderr, exit status 1, and
// no output file, so the build fails and names the problem. The checks make sure the loader
// takes the whole file and that what the updater is sent is what the file holds:
//   - every line a well-formed record with a correct checksum (all record types, although the
//     loader only checks data records), an end-of-file record with nothing after it;
//   - the record layout the loader and the updater handle correctly, and no other: an extended
//     linear address record 0000; one contiguous run of data records from 0x00000; an extended
//     linear address record 0001; one data record in that segment lying beyond the bytes that
//     are sent; an optional start linear address record; the end-of-file record. The loader
//     counts the image length as the sum of the record byte counts and the updater is sent that
//     many bytes from address 0, so a gap, an overlap, a run that starts elsewhere or a second
//     record inside the sent length would send bytes other than the file's;
//   - exactly 6144 DSP words.
//
// Whether the payloads are test data is decided from what they hold, never from their file
// names: the test payloads' marker text, the SHA-256 of the decoded images (so a copy, a renamed
// file, other line ends, lower-case digits or another record split are still recognised), and the
// pseudo-random stream the test payloads are made of (so an edited copy is recognised too). The
// build counts as test data when either payload is. The summary file records the verdict and the
// images' SHA-256 as CMake variables for the packaging step.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "test_payload_stream.h"

namespace {

constexpr std::uint64_t kMcuMaxBytes = 0x11000;  // the MCU image area of the updater's buffer
constexpr std::size_t kDspWordCount = 6144;
constexpr unsigned kMaxRecordBytes = 16;  // the loader's line buffer holds a 16-byte record

// What the repository's test payloads are made of (scripts/gen-payloads.cpp).
constexpr const char* kTestMarker = "varnel-update synthetic test payload";
constexpr const char* kTestMarkerFull = varnel::test_payloads::kMarker;
constexpr std::size_t kTestMarkerOffset = 0x100;
constexpr std::uint32_t kTestMcuSeed = varnel::test_payloads::kMcuSeed;
constexpr std::uint32_t kTestDspSeed = varnel::test_payloads::kDspSeed;
// SHA-256 of the bytes the updater is sent (the first imageLength bytes of the loaded image) and
// of the DSP words (each most significant byte first) of the repository's test payloads.
constexpr const char* kTestMcuSha256 =
    "361d7e75e62c354fd16502f0dc2136b0172b048cfcb486165ee177dbd0f415b0";
constexpr const char* kTestDspSha256 =
    "2fe2cc05695e81e1b6cf46cdbbae858a4c2bc7de64c2660260f104b007841015";
// Blocks of 8 bytes (MCU) or words (DSP) equal to the test stream at the same place: a real
// image shares none with a pseudo-random stream, an edited copy of the test data shares almost all.
constexpr std::size_t kStreamMatchesForTestData = 4;

struct InputError {
  std::string message;
};

[[noreturn]] void Fail(const std::string& path, std::size_t line, const std::string& what) {
  std::ostringstream s;
  s << path;
  if (line > 0) s << ":" << line;
  s << ": error: " << what;
  throw InputError{s.str()};
}

std::string Hex(std::uint64_t v, int digits) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
  return buf;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The file's lines without their "\n" or "\r\n". A final line break does not open a line.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, 0, "cannot open the file");
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------------------------
// SHA-256 (FIPS 180-4), for identifying the payloads.

class Sha256 {
 public:
  void Add(const std::uint8_t* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      block_[fill_++] = data[i];
      if (fill_ == 64) Compress();
    }
    bits_ += static_cast<std::uint64_t>(size) * 8;
  }

  std::string HexDigest() {
    const std::uint64_t bits = bits_;
    const std::uint8_t pad = 0x80;
    Add(&pad, 1);
    const std::uint8_t zero = 0;
    while (fill_ != 56) Add(&zero, 1);
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    Add(length, 8);
    std::string out;
    char buf[12];
    for (std::uint32_t h : state_) {
      std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(h));
      out += buf;
    }
    return out;
  }

 private:
  static std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  void Compress() {
    static constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t w[64];
    for (std::size_t i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t{block_[4 * i]} << 24) | (std::uint32_t{block_[4 * i + 1]} << 16) |
             (std::uint32_t{block_[4 * i + 2]} << 8) | std::uint32_t{block_[4 * i + 3]};
    }
    for (std::size_t i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (std::size_t i = 0; i < 64; ++i) {
      const std::uint32_t t1 =
          h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const std::uint32_t t2 =
          (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
    fill_ = 0;
  }

  std::array<std::uint32_t, 8> state_ = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                         0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<std::uint8_t, 64> block_{};
  std::size_t fill_ = 0;
  std::uint64_t bits_ = 0;
};

std::string Sha256Hex(const std::vector<std::uint8_t>& bytes) {
  Sha256 hash;
  hash.Add(bytes.data(), bytes.size());
  return hash.HexDigest();
}

// ---------------------------------------------------------------------------------------------
// The MCU file.

struct Record {
  std::size_t line = 0;  // 1-based line number in the file
  unsigned count = 0;
  unsigned address = 0;
  unsigned type = 0;
  std::vector<std::uint8_t> data;
};

struct McuImage {
  std::vector<std::string> lines;
  std::vector<std::uint8_t> sent;  // the first imageLength bytes of the loaded image
};

std::string Describe(const Record& r, std::uint64_t absolute) {
  switch (r.type) {
    case 0x00:
      return "a data record of " + std::to_string(r.count) + " bytes at " + Hex(absolute, 5);
    case 0x01:
      return "the end-of-file record";
    case 0x02:
      return "an extended segment address record";
    case 0x03:
      return "a start segment address record";
    case 0x04:
      return "an extended linear address record " + Hex(r.data[0] * 256u + r.data[1], 4);
    default:
      return "a start linear address record";
  }
}

// One record's syntax and checksum; throws naming the line.
Record ParseRecord(const std::string& path, std::size_t no, const std::string& line) {
  if (line.empty()) Fail(path, no, "empty line");
  if (line[0] != ':') Fail(path, no, "record does not start with ':'");
  for (std::size_t k = 1; k < line.size(); ++k) {
    if (HexDigit(line[k]) < 0) {
      Fail(path, no, "character " + std::to_string(k + 1) + " is not a hexadecimal digit");
    }
  }
  if (line.size() < 11 || line.size() % 2 == 0) {
    Fail(path, no, "a record is ':' and at least 5 whole bytes (got " +
                       std::to_string(line.size()) + " characters)");
  }
  std::vector<unsigned> bytes;
  for (std::size_t k = 1; k + 1 < line.size(); k += 2) {
    bytes.push_back(static_cast<unsigned>(HexDigit(line[k]) * 16 + HexDigit(line[k + 1])));
  }
  const unsigned count = bytes[0];
  if (bytes.size() != count + 5) {
    Fail(path, no, "byte count " + std::to_string(count) + " needs " +
                       std::to_string(11 + 2 * count) + " characters, the line has " +
                       std::to_string(line.size()));
  }
  unsigned sum = 0;
  for (unsigned b : bytes) sum += b;
  if (sum % 256 != 0) {
    unsigned expected = (0x100u - (sum - bytes.back()) % 256) % 256;
    Fail(path, no, "checksum " + Hex(bytes.back(), 2) + " is wrong, the record needs " +
                       Hex(expected, 2));
  }
  Record r;
  r.line = no;
  r.count = count;
  r.address = bytes[1] * 256u + bytes[2];
  r.type = bytes[3];
  for (unsigned i = 0; i < count; ++i) r.data.push_back(static_cast<std::uint8_t>(bytes[4 + i]));
  switch (r.type) {
    case 0x00:
      break;
    case 0x01:
      if (count != 0) Fail(path, no, "end-of-file record with data");
      break;
    case 0x02:
    case 0x04:
      if (count != 2) Fail(path, no, "extended address record needs 2 data bytes");
      break;
    case 0x03:
    case 0x05:
      if (count != 4) Fail(path, no, "start address record needs 4 data bytes");
      break;
    default:
      Fail(path, no, "unknown record type " + Hex(r.type, 2));
  }
  return r;
}

// Walks the records through the one layout the updater is sent correctly (see the top of the
// file) and stops at the first record that departs from it. Returns the bytes the updater is
// sent: the loader's image length is the sum of the record byte counts, sent from address 0.
std::vector<std::uint8_t> CheckLayout(const std::string& path, const std::vector<Record>& records) {
  enum class Expect { FirstSegment, Run, SecondRecord, StartOrEnd, End, Done };
  Expect expect = Expect::FirstSegment;
  std::uint64_t segment = 0;
  std::uint64_t runEnd = 0;  // the first run covers [0, runEnd)
  std::uint64_t imageLength = 0;
  std::vector<std::uint8_t> image(kMcuMaxBytes, 0x00);

  const auto depart = [&path](const Record& r, std::uint64_t absolute, const std::string& why) {
    Fail(path, r.line,
         Describe(r, absolute) + ": " + why +
             ". The MCU image must be an extended linear address record 0x0000, one contiguous "
             "run of data records from 0x00000, an extended linear address record 0x0001, one "
             "data record beyond the sent length, an optional start linear address record and "
             "the end-of-file record");
  };

  for (const Record& r : records) {
    const std::uint64_t absolute = segment * 65536 + r.address;
    if (r.type == 0x00 && (absolute >= kMcuMaxBytes || absolute + r.count > kMcuMaxBytes)) {
      Fail(path, r.line, "data record at " + Hex(absolute, 5) + " with " +
                             std::to_string(r.count) + " bytes does not fit below " +
                             Hex(kMcuMaxBytes, 5));
    }
    if (r.type == 0x00 && (r.count == 0 || r.count > kMaxRecordBytes)) {
      if (expect == Expect::Run || expect == Expect::SecondRecord) {
        depart(r, absolute, "data records hold 1 to 16 bytes");
      }
    }
    const unsigned value = r.type == 0x04 ? r.data[0] * 256u + r.data[1] : 0;
    switch (expect) {
      case Expect::FirstSegment:
        if (r.type != 0x04 || value != 0) {
          depart(r, absolute, "the first record must be the extended linear address record 0x0000");
        }
        segment = 0;
        expect = Expect::Run;
        break;
      case Expect::Run:
        if (r.type == 0x00) {
          if (runEnd == 0 && absolute != 0) {
            depart(r, absolute, "the image must start at 0x00000");
          } else if (absolute > runEnd) {
            depart(r, absolute, "gap after the run's end at " + Hex(runEnd, 5) + " (" +
                                    std::to_string(absolute - runEnd) +
                                    " bytes would be sent as fill and the rest shifted)");
          } else if (absolute < runEnd) {
            depart(r, absolute, "overlaps the run, which already reaches " + Hex(runEnd, 5) +
                                    " (the bytes would be counted twice and the end never sent)");
          }
          runEnd = absolute + r.count;
        } else if (r.type == 0x04 && value == 1 && runEnd > 0) {
          segment = 1;
          expect = Expect::SecondRecord;
        } else if (runEnd == 0) {
          depart(r, absolute, "the first run of data records from 0x00000 must follow");
        } else {
          depart(r, absolute,
                 "the run from 0x00000 ends here; only the extended linear address record "
                 "0x0001 may follow it");
        }
        break;
      case Expect::SecondRecord:
        if (r.type != 0x00) {
          depart(r, absolute, "one data record must follow the extended linear address record 0x0001");
        }
        imageLength = runEnd + r.count;
        if (absolute < imageLength) {
          depart(r, absolute, "lies inside the " + std::to_string(imageLength) +
                                  " bytes the updater is sent (the run and this record's byte "
                                  "count); it must lie beyond them");
        }
        expect = Expect::StartOrEnd;
        break;
      case Expect::StartOrEnd:
      case Expect::End:
        if (r.type == 0x05 && expect == Expect::StartOrEnd) {
          expect = Expect::End;
        } else if (r.type == 0x01) {
          expect = Expect::Done;
        } else if (r.type == 0x00) {
          depart(r, absolute, "only one data record may follow the first run");
        } else {
          depart(r, absolute, "only a start linear address record and the end-of-file record "
                              "may follow the record in segment 0x0001");
        }
        break;
      case Expect::Done:
        break;  // ParseHex refuses lines after the end-of-file record
    }
    if (r.type == 0x00) {
      std::copy(r.data.begin(), r.data.end(), image.begin() + static_cast<std::ptrdiff_t>(absolute));
    }
    if (r.type == 0x04) segment = value;
  }
  if (expect != Expect::Done) {
    Fail(path, 0, "the file ends before the record in segment 0x0001 and the end-of-file record");
  }
  image.resize(static_cast<std::size_t>(imageLength));
  return image;
}

McuImage CheckHex(const std::string& path) {
  McuImage mcu;
  mcu.lines = ReadLines(path);
  std::vector<Record> records;
  bool endSeen = false;
  for (std::size_t i = 0; i < mcu.lines.size(); ++i) {
    if (endSeen) Fail(path, i + 1, "line after the end-of-file record");
    records.push_back(ParseRecord(path, i + 1, mcu.lines[i]));
    endSeen = records.back().type == 0x01;
  }
  if (!endSeen) Fail(path, 0, "no end-of-file record (:00000001FF)");
  mcu.sent = CheckLayout(path, records);
  return mcu;
}

std::vector<std::uint32_t> CheckDsp(const std::string& path) {
  std::vector<std::string> lines = ReadLines(path);
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::size_t k = 0;
    if (line.size() >= 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X')) k = 2;
    const std::size_t digits = line.size() - k;
    if (digits == 0 || digits > 8) {
      Fail(path, i + 1, "expected one 32-bit word of 1 to 8 hexadecimal digits (optionally 0x)");
    }
    std::uint32_t word = 0;
    for (; k < line.size(); ++k) {
      int d = HexDigit(line[k]);
      if (d < 0) Fail(path, i + 1, "'" + line + "' is not a hexadecimal word");
      word = word * 16u + static_cast<std::uint32_t>(d);
    }
    words.push_back(word);
  }
  if (words.size() != kDspWordCount) {
    Fail(path, 0, "holds " + std::to_string(words.size()) + " words, the DSP program has " +
                      std::to_string(kDspWordCount));
  }
  return words;
}

// ---------------------------------------------------------------------------------------------
// Test data or not.

using varnel::test_payloads::XorShift32;

bool Contains(const std::vector<std::uint8_t>& bytes, const char* text) {
  const std::size_t n = std::strlen(text);
  return std::search(bytes.begin(), bytes.end(), text, text + n) != bytes.end();
}

std::vector<std::uint8_t> BigEndian(const std::vector<std::uint32_t>& words) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t w : words) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(w >> shift));
  }
  return bytes;
}

// 8-byte blocks of the sent MCU image equal to the test image's stream at the same address.
std::size_t McuStreamMatches(const std::vector<std::uint8_t>& sent) {
  XorShift32 rng(kTestMcuSeed);
  std::vector<std::uint8_t> stream;
  while (stream.size() < sent.size()) {
    const std::uint32_t v = rng.Next();
    for (int i = 0; i < 4; ++i) stream.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  const std::size_t markerLength = std::strlen(kTestMarkerFull);
  for (std::size_t i = 0; i < markerLength && kTestMarkerOffset + i < stream.size(); ++i) {
    stream[kTestMarkerOffset + i] = static_cast<std::uint8_t>(kTestMarkerFull[i]);
  }
  std::size_t matches = 0;
  for (std::size_t at = 0; at + 8 <= sent.size(); at += 8) {
    if (std::equal(sent.begin() + static_cast<std::ptrdiff_t>(at),
                   sent.begin() + static_cast<std::ptrdiff_t>(at + 8),
                   stream.begin() + static_cast<std::ptrdiff_t>(at))) {
      ++matches;
    }
  }
  return matches;
}

std::size_t DspStreamMatches(const std::vector<std::uint32_t>& words) {
  XorShift32 rng(kTestDspSeed);
  std::size_t matches = 0;
  for (std::uint32_t w : words) {
    if (rng.Next() == w) ++matches;
  }
  return matches;
}

struct Verdict {
  bool synthetic = false;
  std::string mcuSha256;
  std::string dspSha256;
  std::vector<std::string> reasons;  // why the payloads count as test data
};

Verdict Judge(const McuImage& mcu, const std::vector<std::uint32_t>& dsp) {
  Verdict v;
  v.mcuSha256 = Sha256Hex(mcu.sent);
  const std::vector<std::uint8_t> dspBytes = BigEndian(dsp);
  v.dspSha256 = Sha256Hex(dspBytes);

  if (v.mcuSha256 == kTestMcuSha256) v.reasons.push_back("the MCU image is the test image");
  if (Contains(mcu.sent, kTestMarker)) {
    v.reasons.push_back("the MCU image carries the test-payload marker");
  }
  if (McuStreamMatches(mcu.sent) >= kStreamMatchesForTestData) {
    v.reasons.push_back("the MCU image holds the test payloads' pseudo-random stream");
  }
  if (v.dspSha256 == kTestDspSha256) v.reasons.push_back("the DSP program is the test program");
  std::vector<std::uint8_t> dspLittle = dspBytes;
  for (std::size_t i = 0; i + 4 <= dspLittle.size(); i += 4) {
    std::reverse(dspLittle.begin() + static_cast<std::ptrdiff_t>(i),
                 dspLittle.begin() + static_cast<std::ptrdiff_t>(i + 4));
  }
  if (Contains(dspBytes, kTestMarker) || Contains(dspLittle, kTestMarker)) {
    v.reasons.push_back("the DSP program carries the test-payload marker");
  }
  if (DspStreamMatches(dsp) >= kStreamMatchesForTestData) {
    v.reasons.push_back("the DSP program holds the test payloads' pseudo-random stream");
  }
  v.synthetic = !v.reasons.empty();
  return v;
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
  return text;
}

std::string Source(const McuImage& mcu, const std::vector<std::uint32_t>& dsp, const Verdict& v,
                   const std::string& hexPath, const std::string& dspPath) {
  std::ostringstream out;
  out << "// Generated by varnel_embed_tables from\n//   " << hexPath << "\n//   " << dspPath
      << "\n// MCU image sent (" << mcu.sent.size() << " bytes) SHA-256 " << v.mcuSha256
      << "\n// DSP program SHA-256 " << v.dspSha256 << "\n// "
      << (v.synthetic ? "Synthetic test payloads: " + Joined(v.reasons) : "Vendor payloads")
      << "\n// Do not edit.\n"
      << "#include \"images/images.h\"\n\nnamespace varnel::images {\n\nnamespace {\n\n"
      << "const char* const mcuHexLines[] = {\n";
  for (const std::string& line : mcu.lines) out << "    \"" << line << "\",\n";
  out << "};\n\nconst std::uint32_t dspProgramWords[] = {\n";
  char buf[16];
  for (std::size_t i = 0; i < dsp.size(); ++i) {
    std::snprintf(buf, sizeof buf, "0x%08XU,", static_cast<unsigned>(dsp[i]));
    out << (i % 6 == 0 ? "    " : " ") << buf << (i % 6 == 5 ? "\n" : "");
  }
  out << "\n};\n\n}  // namespace\n\n"
      << "const ImageTables& BuiltinTables() {\n"
      << "  static const ImageTables tables{mcuHexLines, dspProgramWords, "
      << (v.synthetic ? "true" : "false") << "};\n  return tables;\n}\n\n"
      << "}  // namespace varnel::images\n";
  return out.str();
}

// CMake variables for the packaging step (included by the CPack project file).
std::string Summary(const McuImage& mcu, const Verdict& v) {
  std::ostringstream out;
  out << "# Written by varnel_embed_tables: what the built tables hold.\n"
      << "set(VARNEL_PAYLOADS_SYNTHETIC " << (v.synthetic ? "1" : "0") << ")\n"
      << "set(VARNEL_PAYLOADS_REASON \"" << Joined(v.reasons) << "\")\n"
      << "set(VARNEL_MCU_IMAGE_LENGTH " << mcu.sent.size() << ")\n"
      << "set(VARNEL_MCU_SHA256 \"" << v.mcuSha256 << "\")\n"
      << "set(VARNEL_DSP_SHA256 \"" << v.dspSha256 << "\")\n";
  return out.str();
}

// Written aside and renamed, so a failed run never leaves a half-written file behind.
void WriteAtomically(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) Fail(tmp, 0, "cannot write the file");
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) Fail(path, 0, "cannot write the file: " + ec.message());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: varnel_embed_tables <mcu .hex> <dsp .txt> <out .cpp> <summary .cmake>\n";
    return 2;
  }
  const std::string hexPath = argv[1];
  const std::string dspPath = argv[2];
  const std::string outPath = argv[3];
  const std::string summaryPath = argv[4];
  try {
    const McuImage mcu = CheckHex(hexPath);
    const std::vector<std::uint32_t> dsp = CheckDsp(dspPath);
    const Verdict verdict = Judge(mcu, dsp);
    WriteAtomically(summaryPath, Summary(mcu, verdict));
    WriteAtomically(outPath, Source(mcu, dsp, verdict, hexPath, dspPath));
    if (verdict.synthetic) {
      std::cout << "varnel-update payloads: SYNTHETIC TEST DATA (" << Joined(verdict.reasons)
                << "); the program will refuse to update a real device\n";
    } else {
      std::cout << "varnel-update payloads: vendor files, MCU image SHA-256 " << verdict.mcuSha256
                << ", DSP program SHA-256 " << verdict.dspSha256 << "\n";
    }
  } catch (const InputError& e) {
    std::error_code ignored;
    std::filesystem::remove(outPath, ignored);
    std::filesystem::remove(summaryPath, ignored);
    std::cerr << e.message << "\n";
    return 1;
  }
  return 0;
}
