// The build-time step that checks the payload files and embeds them, and the generator of the
// repository's test payloads.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include "tests/images/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using varnel::testing::TempDir;

void WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct ProcessRun {
  int status = -1;
  std::string output;
};

ProcessRun Execute(const std::string& command) {
  ProcessRun run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return run;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) run.output += buf;
  const int raw = pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

std::string Words(int count, const char* word) {
  std::string text;
  for (int i = 0; i < count; ++i) text += std::string(word) + "\n";
  return text;
}

const char* const kGoodHex = ":0200000000AA54\r\n:00000001FF\r\n";
const std::string kGoodDsp = Words(6144, "00000001");

struct EmbedCase {
  const char* name;
  std::string hex;
  std::string dsp;
  const char* message;  // empty: the files are accepted
};

void PrintTo(const EmbedCase& c, std::ostream* os) { *os << c.name; }

const EmbedCase kCases[] = {
    {"accepts_well_formed_files", kGoodHex, kGoodDsp, ""},
    {"accepts_lower_case_and_0x_words", ":0200000000aa54\n:00000001ff\n",
     Words(6143, "0x0000abcd") + "FFFFFFFF\n", ""},
    {"wrong_checksum", ":0200000000AA55\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: checksum 0x55 is wrong, the record needs 0x54"},
    {"wrong_checksum_on_a_start_address_record", ":0400000500000000F0\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: checksum 0xF0 is wrong, the record needs 0xF7"},
    {"missing_end_of_file", ":0200000000AA54\n", kGoodDsp, "mcu.hex: error: no end-of-file"},
    {"line_without_colon", "0200000000AA54\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: record does not start with ':'"},
    {"non_hex_character", ":0200000000AG54\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: character 13 is not a hexadecimal digit"},
    {"byte_count_disagrees_with_length", ":0300000000AA53\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: byte count 3 needs 17 characters, the line has 15"},
    {"empty_line", ":0200000000AA54\n\n:00000001FF\n", kGoodDsp, "mcu.hex:2: error: empty line"},
    {"line_after_end_of_file", ":00000001FF\n:0200000000AA54\n", kGoodDsp,
     "mcu.hex:2: error: line after the end-of-file record"},
    {"data_beyond_the_mcu_area", ":020000040001F9\n:0110000011DE\n:00000001FF\n", kGoodDsp,
     "mcu.hex:2: error: data record at 0x11000 with 1 bytes does not fit below 0x11000"},
    {"unknown_record_type", ":0100000601F8\n:00000001FF\n", kGoodDsp,
     "mcu.hex:1: error: unknown record type 0x06"},
    {"too_few_dsp_words", kGoodHex, Words(6143, "00000001"),
     "dsp.txt: error: holds 6143 words, the DSP program has 6144"},
    {"too_many_dsp_words", kGoodHex, Words(6145, "00000001"),
     "dsp.txt: error: holds 6145 words, the DSP program has 6144"},
    {"dsp_word_not_hex", kGoodHex, Words(4, "00000001") + "12345G78\n" + Words(6139, "0"),
     "dsp.txt:5: error: '12345G78' is not a hexadecimal word"},
    {"dsp_word_wider_than_32_bits", kGoodHex, "123456789\n" + Words(6143, "0"),
     "dsp.txt:1: error: expected one 32-bit word"},
};

class ImagesEmbedTables : public ::testing::TestWithParam<EmbedCase> {};

TEST_P(ImagesEmbedTables, ChecksTheFilesBeforeEmbeddingThem) {
  const EmbedCase& c = GetParam();
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  WriteFile(dir / "mcu.hex", c.hex);
  WriteFile(dir / "dsp.txt", c.dsp);
  const fs::path out = dir / "tables.cpp";
  WriteFile(out, "stale output of an earlier run");

  const ProcessRun run = Execute(std::string("'") + VARNEL_EMBED_TABLES + "' '" + (dir / "mcu.hex").string() +
                          "' '" + (dir / "dsp.txt").string() + "' 0 '" + out.string() + "'");

  if (std::string(c.message).empty()) {
    ASSERT_EQ(run.status, 0) << run.output;
    const std::string source = ReadFile(out);
    EXPECT_NE(source.find("const char* const mcuHexLines[]"), std::string::npos);
    EXPECT_NE(source.find("const std::uint32_t dspProgramWords[]"), std::string::npos);
    EXPECT_NE(source.find("ImageTables tables{mcuHexLines, dspProgramWords, false}"),
              std::string::npos);
    EXPECT_NE(source.find("\":00000001"), std::string::npos);
  } else {
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_FALSE(fs::exists(out)) << "a failed check must leave no source to compile";
  }
}

INSTANTIATE_TEST_SUITE_P(Files, ImagesEmbedTables, ::testing::ValuesIn(kCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST(ImagesGenPayloads, CommittedPayloadsAreWhatTheGeneratorMakes) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const ProcessRun run = Execute(std::string("'") + VARNEL_GEN_PAYLOADS + "' '" + (dir / "").string() + "'");
  ASSERT_EQ(run.status, 0) << run.output;
  for (const char* name : {"mcu_firmware.hex", "dsp_program.txt"}) {
    const std::string made = ReadFile(dir / name);
    const std::string committed = ReadFile(fs::path(VARNEL_DATA_DIR) / name);
    EXPECT_FALSE(made.empty()) << name;
    EXPECT_TRUE(made == committed) << name << " differs from scripts/gen-payloads output";
  }
}

}  // namespace
