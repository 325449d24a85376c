// Build-time step: checks the MCU Intel HEX file and the DSP program file and writes a C++
// source holding them as the constant tables mcuHexLines and dspProgramWords.
//
//   varnel_embed_tables <mcu .hex> <dsp words .txt> <synthetic: 0|1> <output .cpp>
//
// Any malformed input stops with "<file>:<line>: error: <what>" on stderr, exit status 1, and
// no output file, so the build fails and names the problem. The checks make sure the loader
// takes the whole file: every line a well-formed record with a correct checksum (all record
// types, although the loader only checks data records), every data record inside the first
// 0x11000 bytes, an end-of-file record with nothing after it, exactly 6144 DSP words.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t kMcuMaxBytes = 0x11000;  // the MCU image area of the updater's buffer
constexpr std::size_t kDspWordCount = 6144;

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

std::vector<std::string> CheckHex(const std::string& path) {
  std::vector<std::string> lines = ReadLines(path);
  enum class Mode { None, Segment, Linear } mode = Mode::None;
  std::uint64_t extended = 0;
  bool endSeen = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::size_t no = i + 1;
    if (endSeen) Fail(path, no, "line after the end-of-file record");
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
    const std::uint64_t address = bytes[1] * 256u + bytes[2];
    const unsigned type = bytes[3];
    switch (type) {
      case 0x00: {
        std::uint64_t at = address;
        if (mode == Mode::Segment) at += extended * 16;
        if (mode == Mode::Linear) at += extended * 65536;
        if (at + count > kMcuMaxBytes || at >= kMcuMaxBytes) {
          Fail(path, no, "data record at " + Hex(at, 5) + " with " + std::to_string(count) +
                             " bytes does not fit below " + Hex(kMcuMaxBytes, 5));
        }
        break;
      }
      case 0x01:
        if (count != 0) Fail(path, no, "end-of-file record with data");
        endSeen = true;
        break;
      case 0x02:
      case 0x04:
        if (count != 2) Fail(path, no, "extended address record needs 2 data bytes");
        mode = type == 0x02 ? Mode::Segment : Mode::Linear;
        extended = bytes[4] * 256u + bytes[5];
        break;
      case 0x03:
      case 0x05:
        if (count != 4) Fail(path, no, "start address record needs 4 data bytes");
        break;
      default:
        Fail(path, no, "unknown record type " + Hex(type, 2));
    }
  }
  if (!endSeen) Fail(path, 0, "no end-of-file record (:00000001FF)");
  return lines;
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

std::string Source(const std::vector<std::string>& hex, const std::vector<std::uint32_t>& dsp,
                   bool synthetic, const std::string& hexPath, const std::string& dspPath) {
  std::ostringstream out;
  out << "// Generated by varnel_embed_tables from\n//   " << hexPath << "\n//   " << dspPath
      << "\n// Do not edit.\n"
      << "#include \"images/images.h\"\n\nnamespace varnel::images {\n\nnamespace {\n\n"
      << "const char* const mcuHexLines[] = {\n";
  for (const std::string& line : hex) out << "    \"" << line << "\",\n";
  out << "};\n\nconst std::uint32_t dspProgramWords[] = {\n";
  char buf[16];
  for (std::size_t i = 0; i < dsp.size(); ++i) {
    std::snprintf(buf, sizeof buf, "0x%08XU,", static_cast<unsigned>(dsp[i]));
    out << (i % 6 == 0 ? "    " : " ") << buf << (i % 6 == 5 ? "\n" : "");
  }
  out << "\n};\n\n}  // namespace\n\n"
      << "const ImageTables& BuiltinTables() {\n"
      << "  static const ImageTables tables{mcuHexLines, dspProgramWords, "
      << (synthetic ? "true" : "false") << "};\n  return tables;\n}\n\n"
      << "}  // namespace varnel::images\n";
  return out.str();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || (std::string(argv[3]) != "0" && std::string(argv[3]) != "1")) {
    std::cerr << "usage: varnel_embed_tables <mcu .hex> <dsp .txt> <synthetic 0|1> <out .cpp>\n";
    return 2;
  }
  const std::string hexPath = argv[1];
  const std::string dspPath = argv[2];
  const std::string outPath = argv[4];
  try {
    std::vector<std::string> hex = CheckHex(hexPath);
    std::vector<std::uint32_t> dsp = CheckDsp(dspPath);
    const std::string text = Source(hex, dsp, argv[3][0] == '1', hexPath, dspPath);

    // Written aside and renamed, so a failed run never leaves a half-written source behind.
    const std::string tmp = outPath + ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      out.close();
      if (!out) Fail(tmp, 0, "cannot write the file");
    }
    std::error_code ec;
    std::filesystem::rename(tmp, outPath, ec);
    if (ec) Fail(outPath, 0, "cannot write the file: " + ec.message());
  } catch (const InputError& e) {
    std::error_code ignored;
    std::filesystem::remove(outPath, ignored);
    std::cerr << e.message << "\n";
    return 1;
  }
  return 0;
}
