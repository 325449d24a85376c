// The build-time step that checks the payload files and embeds them, and the generator of the
// repository's test payloads.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/images/temp_dir.h"

namespace varnel::testing {
namespace {

namespace fs = std::filesystem;


// Binary mode keeps the line ends exactly as the case gives them. The stream is closed on return,
// so a process started afterwards sees the whole text.
void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as an empty string, with no error. A caller for which that
// matters has to check for emptiness itself.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcessRun {
  // Stays -1 when the command could not be started or did not exit normally, so it cannot be
  // mistaken for an exit code.
  int status = -1;
  std::string output;
};

// Runs the command through the shell and returns its exit code and output. Standard error is
// merged into standard output, so messages of either kind are found in one string. The caller has
// to quote the arguments.
ProcessRun Execute(const std::string& command) {
  ProcessRun run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) run.output += buf;
  // pclose waits for the process to end and returns its raw wait status, which has to be decoded
  // before it can be compared with an exit code.
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// Each word, the last one included, ends with a newline.
std::string Words(int count, const char* word) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(word) + "\n";
  return text;
}

// One Intel HEX record with its checksum, upper-case digits, no line end.
std::string Rec(unsigned type, unsigned address, const std::vector<std::uint8_t>& data) {
  char buf[16];
  // The checksum covers the byte count, both address bytes, the type and the data. The address
  // must fit in 16 bits, since it is printed as four digits and summed as two bytes.
  unsigned sum = static_cast<unsigned>(data.size()) + (address >> 8) + (address & 0xFF) + type;
  std::snprintf(buf, sizeof buf, ":%02X%04X%02X", static_cast<unsigned>(data.size()), address, type);
  std::string line = buf;
  for (std::uint8_t b : data) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned>(b));
    line += buf;
    sum += b;
  }
  // The checksum brings the sum of all bytes to 0 modulo 256. For the segment record 0x0001 the
  // sum is 2 + 4 + 1 = 7, so it is F9. The outer mask turns 0x100 into 00 when the low byte of the
  // sum is already 0.
  std::snprintf(buf, sizeof buf, "%02X", (0x100u - (sum & 0xFF)) & 0xFF);
  return line + buf;
}

// Counts up from `first` and wraps after 0xFF, so 8 bytes from 0xE0 are E0 to E7.
std::vector<std::uint8_t> Bytes(std::size_t count, std::uint8_t first) {
  std::vector<std::uint8_t> bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// These constants are built at start-up in the order they are written here. The texts and case
// tables that use them must stay below them, or they would be put together from strings not yet
// constructed.
const std::string kSeg0 = Rec(0x04, 0, {0x00, 0x00});
const std::string kSeg1 = Rec(0x04, 0, {0x00, 0x01});
const std::string kStart = Rec(0x05, 0, {0, 0, 0, 0});
const std::string kEnd = ":00000001FF";
const std::string kTail = Rec(0x00, 0x0F00, Bytes(8, 0xE0));  // at 0x10F00, never sent

// The layout the updater takes: the run 0x00000-0x00017, then the record in segment 0x0001.
const std::string kGoodHex = Lines({kSeg0, Rec(0x00, 0x0000, Bytes(16, 0x10)),
                                    Rec(0x00, 0x0010, Bytes(8, 0x20)), kSeg1, kTail, kStart, kEnd});
// 6144 is the exact number of words the tool accepts. The cases below with 6143 and 6145 sit on
// either side of it.
const std::string kGoodDsp = Words(6144, "00000001");

// Expects plain newlines: a text that already has CR LF would come out with two CRs.
std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// A run of 4096 16-byte records: 0x00000 to 0x0FFFF.
std::string RunTo64K() {
  std::vector<std::string> lines = {kSeg0};
  for (unsigned at = 0; at < 0x10000; at += 16) lines.push_back(Rec(0x00, at, Bytes(16, 3)));
  return Lines(lines);
}
// After a run of 65536 bytes the length sent is 65536 + 8 = 65544. This record at 0x10000
// therefore falls inside what is sent, which kTail at 0x10F00 does not.
const std::string kTail8At0 = Rec(0x00, 0x0000, Bytes(8, 0xE0));  // at 0x10000

// The message is compared as a part of the tool's output, so a case may give only its beginning.
// The number after the file name is the line, counted from 1.
struct EmbedCase {
  const char* name;
  std::string hex;
  std::string dsp;
  const char* message;  // empty: the files are accepted
};

// GoogleTest finds this by overload when it prints a parameter. The name identifies the case
// without dumping whole payload texts.
void PrintTo(const EmbedCase& c, std::ostream* os) { *os << c.name; }

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. Expected figures follow from the record rules: in the first checksum case 0x02 +
// 0xAA = 0xAC needs 0x54, and a byte count of 3 needs 11 + 2 x 3 = 17 characters. A line number in
// a message points at the record where the layout first goes wrong, so adding a record above it
// means changing the number.
const EmbedCase kCases[] = {
    {"accepts_the_updaters_layout", kGoodHex, kGoodDsp, ""},
    {"accepts_crlf_lower_case_and_0x_words", WithCrLf(":020000040000fa\n") +
         WithCrLf(Lines({Rec(0x00, 0, Bytes(16, 0xA0)), kSeg1, kTail, kEnd})),
     Words(6143, "0x0000abcd") + "FFFFFFFF\n", ""},
    {"accepts_a_run_without_a_start_address_record",
     Lines({kSeg0, Rec(0x00, 0, Bytes(16, 1)), Rec(0x00, 0x10, Bytes(5, 1)), kSeg1, kTail, kEnd}),
     kGoodDsp, ""},
    // Record syntax.
    {"wrong_checksum", Lines({kSeg0, ":0200000000AA55", kEnd}), kGoodDsp,
     "mcu.hex:2: error: checksum 0x55 is wrong, the record needs 0x54"},
    {"wrong_checksum_on_a_start_address_record", ":0400000500000000F0\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: checksum 0xF0 is wrong, the record needs 0xF7"},
    {"missing_end_of_file", Lines({kSeg0, Rec(0x00, 0, Bytes(16, 1))}), kGoodDsp,
     "mcu.hex: error: no end-of-file"},
    {"line_without_colon", "0200000000AA54\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: record does not start with ':'"},
    {"non_hex_character", ":0200000000AG54\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: character 13 is not a hexadecimal digit"},
    {"byte_count_disagrees_with_length", ":0300000000AA53\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: byte count 3 needs 17 characters, the line has 15"},
    {"empty_line", kSeg0 + "\n\n" + kEnd + "\n", kGoodDsp, "mcu.hex:2: error: empty line"},
    {"line_after_end_of_file", Lines({kSeg0, kEnd, kSeg1}), kGoodDsp,
     "mcu.hex:3: error: line after the end-of-file record"},
    {"unknown_record_type", ":0100000601F8\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: unknown record type 0x06"},
    {"data_beyond_the_mcu_area",
     Lines({kSeg0, Rec(0x00, 0, Bytes(16, 1)), kSeg1, Rec(0x00, 0x1000, {0x11}), kEnd}), kGoodDsp,
     "mcu.hex:4: error: data record at 0x11000 with 1 bytes does not fit below 0x11000"},
    // Layout: anything the updater would be sent shifted, truncated or padded is refused at the
    // record that departs from the one layout the loader handles.
    {"run_that_does_not_start_at_zero",
     Lines({kSeg0, Rec(0x00, 0x0100, Bytes(16, 1)), kSeg1, kTail, kEnd}), kGoodDsp,
     "mcu.hex:2: error: a data record of 16 bytes at 0x00100: the image must start at 0x00000"},
    {"gap_in_the_run",
     Lines({kSeg0, Rec(0x00, 0, Bytes(16, 1)), Rec(0x00, 0x10, Bytes(16, 1)),
            Rec(0x00, 0x30, Bytes(16, 1)), kSeg1, kTail, kEnd}),
     kGoodDsp,
     "mcu.hex:4: error: a data record of 16 bytes at 0x00030: gap after the run's end at 0x00020"},
    {"overlap_in_the_run",
     Lines({kSeg0, Rec(0x00, 0, Bytes(16, 1)), Rec(0x00, 0x08, Bytes(16, 1)), kSeg1, kTail, kEnd}),
     kGoodDsp,
     "mcu.hex:3: error: a data record of 16 bytes at 0x00008: overlaps the run, which already "
     "reaches 0x00010"},
    {"record_repeated_in_the_run",
     Lines({kSeg0, Rec(0x00, 0, Bytes(16, 1)), Rec(0x00, 0, Bytes(16, 1)), kSeg1, kTail, kEnd}),
     kGoodDsp, "mcu.hex:3: error: a data record of 16 bytes at 0x00000: overlaps the run"},
    {"no_extended_linear_address_record_first",
     Lines({Rec(0x00, 0, Bytes(16, 1)), kSeg1, kTail, kEnd}), kGoodDsp,
     "mcu.hex:1: error: a data record of 16 bytes at 0x00000: the first record must be the "
     "extended linear address record 0x0000"},
    {"extended_segment_addressing",
     Lines({kSeg0, Rec(0x00, 0, Bytes(16, 1)), Rec(0x02, 0, {0x10, 0x00}), kTail, kEnd}), kGoodDsp,
     "mcu.hex:3: error: an extended segment address record: the run from 0x00000 ends here"},
    {"second_record_in_segment_one",
     Lines({kSeg0, Rec(0x00, 0, Bytes(16, 1)), kSeg1, kTail, Rec(0x00, 0x0F08, Bytes(8, 1)),
            kStart, kEnd}),
     kGoodDsp,
     "mcu.hex:5: error: a data record of 8 bytes at 0x10F08: only one data record may follow"},
    {"record_in_segment_one_inside_the_sent_length", RunTo64K() + Lines({kSeg1, kTail8At0, kEnd}),
     kGoodDsp,
     "mcu.hex:4099: error: a data record of 8 bytes at 0x10000: lies inside the 65544 bytes the "
     "updater is sent"},
    {"run_without_the_segment_one_record",
     Lines({kSeg0, Rec(0x00, 0, Bytes(16, 1)), kStart, kEnd}), kGoodDsp,
     "mcu.hex:3: error: a start linear address record: the run from 0x00000 ends here"},
    {"record_of_more_than_16_bytes",
     Lines({kSeg0, Rec(0x00, 0, Bytes(32, 1)), kSeg1, kTail, kEnd}), kGoodDsp,
     "mcu.hex:2: error: a data record of 32 bytes at 0x00000: data records hold 1 to 16 bytes"},
    {"file_ends_after_the_run", Lines({kSeg0, Rec(0x00, 0, Bytes(16, 1)), kEnd}), kGoodDsp,
     "mcu.hex:3: error: the end-of-file record: the run from 0x00000 ends here"},
    // DSP file.
    {"too_few_dsp_words", kGoodHex, Words(6143, "00000001"),
     "dsp.txt: error: holds 6143 words, the DSP program has 6144"},
    {"too_many_dsp_words", kGoodHex, Words(6145, "00000001"),
     "dsp.txt: error: holds 6145 words, the DSP program has 6144"},
    {"dsp_word_not_hex", kGoodHex, Words(4, "00000001") + "12345G78\n" + Words(6139, "0"),
     "dsp.txt:5: error: '12345G78' is not a hexadecimal word"},
    {"dsp_word_wider_than_32_bits", kGoodHex, "123456789\n" + Words(6143, "0"),
     "dsp.txt:1: error: expected one 32-bit word"},
};

struct EmbedRun {
  ProcessRun process;
  std::string source;   // the generated tables
  std::string summary;  // the CMake summary for packaging
  // True when at least one of the two output files is there after the run, so a check for false
  // covers both.
  bool outputsExist = false;
};

// Writes both inputs into the directory, runs the embedding tool on them and collects what it
// leaves behind. The tool takes the MCU file, the DSP file, the source to write and the summary to
// write, in that order.
EmbedRun Embed(const TempDir& dir, const std::string& hex, const std::string& dsp) {
  WriteFile(dir / "mcu.hex", hex);
  WriteFile(dir / "dsp.txt", dsp);
  const fs::path out = dir / "tables.cpp";
  const fs::path summary = dir / "payloads.cmake";
  // Old outputs are put in place first. A refused run must remove them, since a build could
  // otherwise go on to compile tables from an earlier payload.
  WriteFile(out, "stale output of an earlier run");
  WriteFile(summary, "stale summary of an earlier run");
  EmbedRun run;
  // The single quotes keep a temporary path with spaces together as one argument.
  run.process = Execute(std::string("'") + VARNEL_EMBED_TABLES + "' '" +
                        (dir / "mcu.hex").string() + "' '" + (dir / "dsp.txt").string() + "' '" +
                        out.string() + "' '" + summary.string() + "'");
  run.outputsExist = fs::exists(out) || fs::exists(summary);
  if (run.outputsExist) {
    run.source = ReadFile(out);
    run.summary = ReadFile(summary);
  }
  return run;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class ImagesEmbedTables : public ::testing::TestWithParam<EmbedCase> {};

TEST_P(ImagesEmbedTables, ChecksTheFilesBeforeEmbeddingThem) {
  const EmbedCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const EmbedRun run = Embed(dir, c.hex, c.dsp);

  // An empty message marks an accepted case. Comparing the pointer would not do, as it is never
  // null.
  if (std::string(c.message).empty()) {
    ASSERT_EQ(run.process.status, 0) << run.process.output;
    EXPECT_TRUE(Contains(run.source, "const char* const mcuHexLines[]"));
    EXPECT_TRUE(Contains(run.source, "const std::uint32_t dspProgramWords[]"));
    EXPECT_TRUE(Contains(run.source, "ImageTables tables{mcuHexLines, dspProgramWords, false}"));
    EXPECT_TRUE(Contains(run.source, "\":00000001"));
    // The hand-made files are well formed but are not the repository's test payloads, so they
    // count as vendor data.
    EXPECT_TRUE(Contains(run.summary, "set(VARNEL_PAYLOADS_SYNTHETIC 0)")) << run.summary;
  } else {
    // Exactly 1, so that a crash or a command the shell cannot find does not pass for a refusal.
    EXPECT_EQ(run.process.status, 1);
    EXPECT_TRUE(Contains(run.process.output, c.message)) << run.process.output;
    EXPECT_FALSE(run.outputsExist) << "a failed check must leave no source to compile";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ImagesEmbedTables, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

// Whether a build carries test data is decided from the files' content: a copy of the
// repository's test payloads is recognised whatever it is called and however it is written.

std::string Committed(const char* name) { return ReadFile(fs::path(VARNEL_DATA_DIR) / name); }

// Drops the newlines but keeps a CR if there is one. For text that ends in a newline, Lines() puts
// the same text together again.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Parsed {
  unsigned type;
  unsigned address;
  std::vector<std::uint8_t> data;
};

// Takes one record apart without verifying its checksum. Digits that are not hexadecimal make
// std::stoul throw, so this is meant for well-formed files only.
Parsed Parse(const std::string& line) {
  // Byte i of the record starts at character 1 + 2 x i, after the colon. Byte 0 is the count, 1
  // and 2 the address, 3 the type, and the data starts at 4.
  const auto byte = [&line](std::size_t i) {
    return static_cast<std::uint8_t>(std::stoul(line.substr(1 + 2 * i, 2), nullptr, 16));
  };
  Parsed p{byte(3), byte(1) * 256u + byte(2), {}};
  for (std::size_t i = 0; i < byte(0); ++i) p.data.push_back(byte(4 + i));
  return p;
}

// The test MCU file with every 16-byte record written as two 8-byte ones.
std::string SplitInEights(const std::string& hex) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(hex)) {
    const Parsed p = Parse(line);
    // Other record types and the shorter data records are copied as they stand. The image that
    // results is byte for byte the same; only its division into records changes.
    if (p.type != 0x00 || p.data.size() != 16) {
      out.push_back(line);
      continue;
    }
    out.push_back(Rec(0x00, p.address, {p.data.begin(), p.data.begin() + 8}));
    // The second half starts 8 bytes further on. Rec() works out a checksum for each half, as that
    // of the full record fits neither.
    out.push_back(Rec(0x00, p.address + 8, {p.data.begin() + 8, p.data.end()}));
  }
  return Lines(out);
}

// The test MCU file with the data of its records from `from` to `to` (addresses) replaced.
std::string Overwrite(const std::string& hex, unsigned from, unsigned to, std::uint8_t value) {
  std::vector<std::string> out;
  // Becomes 0 at the first extended linear address record and 1 at the next. It counts these
  // records and does not read their value, which is enough for a file whose first segment is 0.
  int segment = -1;
  for (const std::string& line : SplitLines(hex)) {
    Parsed p = Parse(line);
    if (p.type == 0x04) ++segment;
    // A record is chosen by its start address and then replaced as a whole. The range 0x100 to
    // 0x160 covers six 16-byte records, while the marker takes 36 bytes from 0x100.
    if (p.type == 0x00 && segment == 0 && p.address >= from && p.address < to) {
      std::fill(p.data.begin(), p.data.end(), value);
      out.push_back(Rec(0x00, p.address, p.data));
    } else {
      out.push_back(line);
    }
  }
  return Lines(out);
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values other
// than EOF.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A firmware of the updater's layout that has nothing to do with the test data; `text` is
// written into it at 0x80 when given.
std::string VendorHex(const std::string& text = "") {
  // The fixed seed gives the same bytes on each run, so a verdict cannot change from one run to
  // the next.
  std::mt19937 rng(20240611);
  std::vector<std::uint8_t> run(1000);
  for (std::uint8_t& b : run) b = static_cast<std::uint8_t>(rng());
  // The text must fit in the 1000 - 128 = 872 bytes from 0x80 to the end; the copy does not check
  // this.
  std::copy(text.begin(), text.end(), run.begin() + 0x80);
  std::vector<std::string> lines = {kSeg0};
  for (std::size_t at = 0; at < run.size(); at += 16) {
    // 1000 bytes make 62 records of 16 and a last one of 8.
    const std::size_t n = std::min<std::size_t>(16, run.size() - at);
    lines.push_back(Rec(0x00, static_cast<unsigned>(at),
                        {run.begin() + static_cast<std::ptrdiff_t>(at),
                         run.begin() + static_cast<std::ptrdiff_t>(at + n)}));
  }
  // The tool accepts a run only when the segment-one record and its single data record follow, so
  // these closing records are needed for the file to reach the verdict at all.
  for (const std::string& line : {kSeg1, kTail, kStart, kEnd}) lines.push_back(line);
  return Lines(lines);
}

// A DSP program unrelated to the test data, its first words spelling `text` when given.
std::string VendorDsp(const std::string& text = "") {
  std::mt19937 rng(77);
  std::string out;
  char buf[16];
  for (std::size_t i = 0; i < 6144; ++i) {
    // A number is drawn for each word, even one about to be replaced by text, so the words after
    // the text are the same with or without it.
    std::uint32_t word = static_cast<std::uint32_t>(rng());
    if (4 * i < text.size()) {
      word = 0;
      for (std::size_t k = 0; k < 4; ++k) {
        const std::size_t at = 4 * i + k;
        // Packs four characters into a word, the first in the top byte: "varn" becomes 0x7661726E.
        // When the text ends within a word, the rest is filled with zeros.
        word = word << 8 | (at < text.size() ? static_cast<unsigned char>(text[at]) : 0u);
      }
    }
    std::snprintf(buf, sizeof buf, "%08X\n", static_cast<unsigned>(word));
    out += buf;
  }
  return out;
}

// The test DSP program with two of its words changed.
std::string EditedTestDsp() {
  std::vector<std::string> words = SplitLines(Committed("dsp_program.txt"));
  // Two changed words are enough to break the match with the whole test program, while the rest of
  // its pseudo-random stream stays. This reaches the stream check and not the exact comparison.
  words[10] = "00000000";
  words[5000] = "12345678";
  return Lines(words);
}

struct VerdictCase {
  const char* name;
  std::string hex;
  std::string dsp;
  // Each entry must appear in the summary. Further reasons there do not fail the case.
  std::vector<const char*> reasons;  // empty: vendor payloads
};

void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

// Has to be spelled as in the test payloads, since the marker cases write it into otherwise
// unrelated data and expect it to be found.
const char* const kMarker = "varnel-update synthetic test payload";
// These are the phrases the summary uses for a match of the whole image or program, not the
// digests themselves.
const char* const kMcuHash = "the MCU image is the test image";
const char* const kDspHash = "the DSP program is the test program";

class ImagesPayloadVerdict : public ::testing::TestWithParam<VerdictCase> {};

TEST_P(ImagesPayloadVerdict, TestDataIsRecognisedByContent) {
  const VerdictCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const EmbedRun run = Embed(dir, c.hex, c.dsp);
  // Test data is accepted just like vendor data; only the verdict differs. A refusal here would
  // mean the case's files break the layout rules.
  ASSERT_EQ(run.process.status, 0) << run.process.output;
  const bool synthetic = !c.reasons.empty();
  // The verdict shows in three places that must agree: the last member of the generated table, the
  // variable in the packaging summary and the text the tool prints.
  EXPECT_TRUE(Contains(run.source, std::string("ImageTables tables{mcuHexLines, dspProgramWords, ") +
                                       (synthetic ? "true}" : "false}")));
  EXPECT_TRUE(Contains(run.summary, std::string("set(VARNEL_PAYLOADS_SYNTHETIC ") +
                                        (synthetic ? "1)" : "0)")))
      << run.summary;
  for (const char* reason : c.reasons) {
    EXPECT_TRUE(Contains(run.summary, reason)) << "missing '" << reason << "' in\n" << run.summary;
  }
  EXPECT_TRUE(Contains(run.process.output, synthetic ? "SYNTHETIC TEST DATA" : "vendor files"))
      << run.process.output;
}

// One file with test data is enough to mark the whole build as synthetic. The cases go from exact
// copies, through copies that differ only in line ends, letter case or record size, to data that
// merely keeps part of the stream or carries the marker. The last two hold nothing of the test
// data and must stay unmarked, so that real payloads are not flagged by mistake.
INSTANTIATE_TEST_SUITE_P(
    Payloads, ImagesPayloadVerdict,
    ::testing::Values(
        VerdictCase{"copies_of_the_test_files", Committed("mcu_firmware.hex"),
                    Committed("dsp_program.txt"), {kMcuHash, kDspHash}},
        VerdictCase{"crlf_and_lower_case_copies", WithCrLf(Lower(Committed("mcu_firmware.hex"))),
                    WithCrLf(Lower(Committed("dsp_program.txt"))), {kMcuHash, kDspHash}},
        VerdictCase{"test_image_in_8_byte_records", SplitInEights(Committed("mcu_firmware.hex")),
                    VendorDsp(), {kMcuHash}},
        VerdictCase{"test_mcu_with_vendor_dsp", Committed("mcu_firmware.hex"), VendorDsp(),
                    {kMcuHash}},
        VerdictCase{"vendor_mcu_with_test_dsp", VendorHex(), Committed("dsp_program.txt"),
                    {kDspHash}},
        VerdictCase{"test_mcu_with_its_marker_wiped",
                    Overwrite(Committed("mcu_firmware.hex"), 0x100, 0x160, 0xFF), VendorDsp(),
                    {"the MCU image holds the test payloads' pseudo-random stream"}},
        VerdictCase{"edited_test_dsp", VendorHex(), EditedTestDsp(),
                    {"the DSP program holds the test payloads' pseudo-random stream"}},
        VerdictCase{"vendor_mcu_carrying_the_marker", VendorHex(kMarker), VendorDsp(),
                    {"the MCU image carries the test-payload marker"}},
        VerdictCase{"vendor_dsp_carrying_the_marker", VendorHex(), VendorDsp(kMarker),
                    {"the DSP program carries the test-payload marker"}},
        VerdictCase{"vendor_payloads", VendorHex(), VendorDsp(), {}},
        VerdictCase{"vendor_payloads_in_lower_case", Lower(VendorHex()), Upper(VendorDsp()), {}}),
    [](const auto& param) { return std::string(param.param.name); });

TEST(ImagesPayloadVerdict, SummaryNamesTheSentImageAndItsHashes) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  // Uses the committed files unchanged, so the length and both digests below are fixed values.
  // When the payload generator is changed to produce other content, they must be worked out again.
  const EmbedRun run = Embed(dir, Committed("mcu_firmware.hex"), Committed("dsp_program.txt"));
  ASSERT_EQ(run.process.status, 0) << run.process.output;
  // Computed independently (sha256sum) over the 58864 bytes the updater is sent and over the
  // 6144 DSP words written most significant byte first.
  EXPECT_TRUE(Contains(run.summary, "set(VARNEL_MCU_IMAGE_LENGTH 58864)")) << run.summary;
  // The length is the first run of 58856 bytes plus 8 fill bytes. The digest covers those fill
  // bytes too, so hashing the data records alone gives another value.
  EXPECT_TRUE(Contains(run.summary, "361d7e75e62c354fd16502f0dc2136b0172b048cfcb486165ee177dbd0f415b0"))
      << run.summary;
  // Covers 6144 x 4 = 24576 bytes. The 4-byte header that goes in front of the words in the DSP
  // image is not part of it.
  EXPECT_TRUE(Contains(run.summary, "2fe2cc05695e81e1b6cf46cdbbae858a4c2bc7de64c2660260f104b007841015"))
      << run.summary;
}

TEST(ImagesGenPayloads, CommittedPayloadsAreWhatTheGeneratorMakes) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  // Appending an empty name makes the path end in a slash, so the generator is given the directory
  // in that form.
  const ProcessRun run = Execute(std::string("'") + VARNEL_GEN_PAYLOADS + "' '" + (dir / "").string() + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* name : {"mcu_firmware.hex", "dsp_program.txt"}) {
    const std::string made = ReadFile(dir / name);
    const std::string committed = ReadFile(fs::path(VARNEL_DATA_DIR) / name);
    // ReadFile() gives an empty string for an absent file, so two absent files would compare as
    // equal without this check.
    EXPECT_FALSE(made.empty()) << name;
    // Compares with == inside EXPECT_TRUE, because EXPECT_EQ would print both files in full when
    // they differ.
    EXPECT_TRUE(made == committed) << name << " differs from scripts/gen-payloads output";
  }
}

}  // namespace
}  // namespace varnel::testing
