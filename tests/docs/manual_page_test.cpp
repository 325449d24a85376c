// The manual page (docs/varnel-update.1) and `varnel-update --help` name the same options and the
// same exit statuses. When an option or a status is added to one, the failure names what the
// other lacks.
#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Listed {
  std::set<std::string> options;   // as written in the first column: "-h, --help", "--log FILE"
  std::set<std::string> statuses;  // "0", "1", ...
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// --help: the block under "Options:" has a line "  -x, --xxx ARG   what it does" for each
// option (the option is the first column, up to two blanks); the block under "Exit status:"
// a line "  N  what it means" for each status. Continuation lines are indented further.
Listed FromHelp(const std::string& help) {
  Listed listed;
  enum class Block { None, Options, Statuses } block = Block::None;
  for (const std::string& line : Lines(help)) {
    if (line == "Options:") {
      block = Block::Options;
    } else if (line == "Exit status:") {
      block = Block::Statuses;
    } else if (!line.empty() && line[0] != ' ') {
      block = Block::None;
    } else if (block == Block::Options && StartsWith(line, "  -")) {
      const std::size_t end = line.find("  ", 2);
      listed.options.insert(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
    } else if (block == Block::Statuses && line.size() > 2 && StartsWith(line, "  ") &&
               line[2] >= '0' && line[2] <= '9') {
      const std::size_t end = line.find(' ', 2);
      listed.statuses.insert(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
    }
  }
  return listed;
}

// The text of one roff line: font macros with their arguments (.B and .I join them with blanks,
// .BR, .BI, .RB and the like run them together), the escapes for a minus, fonts and quotes.
std::string RoffText(const std::string& line) {
  std::string text = line;
  if (StartsWith(line, ".")) {
    const std::size_t space = line.find(' ');
    const std::string macro = line.substr(1, space == std::string::npos ? std::string::npos : space - 1);
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false;
    bool inArg = false;
    for (std::size_t i = space == std::string::npos ? line.size() : space + 1; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '"') {
        quoted = !quoted;
        inArg = true;
      } else if (c == ' ' && !quoted) {
        if (inArg) args.push_back(arg);
        arg.clear();
        inArg = false;
      } else {
        arg += c;
        inArg = true;
      }
    }
    if (inArg) args.push_back(arg);
    const bool alternating = macro.size() == 2 && macro.find_first_not_of("BIR") == std::string::npos;
    text.clear();
    for (std::size_t i = 0; i < args.size(); ++i) {
      if (i > 0 && !alternating) text += ' ';
      text += args[i];
    }
  }
  static const std::array<std::pair<const char*, const char*>, 9> kEscapes = {{
      {"\\-", "-"}, {"\\fB", ""}, {"\\fI", ""}, {"\\fR", ""}, {"\\fP", ""},
      {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\&", ""}, {"\\ ", " "}}};
  for (const auto& [escape, replacement] : kEscapes) {
    for (std::size_t at = text.find(escape); at != std::string::npos;
         at = text.find(escape, at + std::string(replacement).size())) {
      text.replace(at, std::string(escape).size(), replacement);
    }
  }
  return text;
}

// The manual page: in the sections OPTIONS and EXIT STATUS, the tag line after each .TP names an
// option or a status.
Listed FromManual(const std::string& page) {
  Listed listed;
  std::string section;
  bool tagNext = false;
  for (const std::string& line : Lines(page)) {
    if (StartsWith(line, ".SH ")) {
      section = RoffText(".B " + line.substr(4));
      tagNext = false;
    } else if (line == ".TP") {
      tagNext = true;
    } else if (tagNext) {
      tagNext = false;
      if (section == "OPTIONS") listed.options.insert(RoffText(line));
      if (section == "EXIT STATUS") listed.statuses.insert(RoffText(line));
    }
  }
  return listed;
}

// What `in` names and `other` does not, as "a, b".
std::string Missing(const std::set<std::string>& in, const std::set<std::string>& other) {
  std::string missing;
  for (const std::string& item : in) {
    if (other.count(item) == 0) missing += (missing.empty() ? "" : ", ") + item;
  }
  return missing;
}

// Every disagreement, one line each; empty when the two agree.
std::string Disagreements(const Listed& help, const Listed& manual) {
  std::string report;
  const auto add = [&report](const char* what, const std::string& items) {
    if (!items.empty()) report += std::string(what) + items + "\n";
  };
  add("options in --help, not in the manual page: ", Missing(help.options, manual.options));
  add("options in the manual page, not in --help: ", Missing(manual.options, help.options));
  add("exit statuses in --help, not in the manual page: ", Missing(help.statuses, manual.statuses));
  add("exit statuses in the manual page, not in --help: ", Missing(manual.statuses, help.statuses));
  return report;
}

std::string ReadFile(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string RunHelp(int* status) {
  FILE* pipe = ::popen(VARNEL_UPDATE_PROGRAM " --help", "r");
  if (pipe == nullptr) return {};
  std::string out;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    out.append(buffer.data(), n);
  }
  *status = ::pclose(pipe);
  return out;
}

TEST(ManualPageTest, NamesTheOptionsAndExitStatusesOfHelp) {
  int status = -1;
  const std::string help = RunHelp(&status);
  ASSERT_EQ(status, 0) << help;
  const std::string page = ReadFile(VARNEL_MANUAL_PAGE);
  ASSERT_FALSE(page.empty()) << VARNEL_MANUAL_PAGE;
  const Listed fromHelp = FromHelp(help);
  const Listed fromManual = FromManual(page);
  // Neither side read as empty: a reader that found nothing would agree with anything.
  EXPECT_EQ(fromHelp.options.count("-h, --help"), 1u) << help;
  EXPECT_EQ(fromHelp.statuses.count("0"), 1u) << help;
  EXPECT_EQ(fromManual.options.count("-h, --help"), 1u);
  EXPECT_EQ(fromManual.statuses.count("0"), 1u);
  EXPECT_EQ(Disagreements(fromHelp, fromManual), "")
      << "update docs/varnel-update.1 (or the help text) so that both name the same";
}

// The comparison itself: what a new option or status on one side only looks like.
TEST(ManualPageTest, ComparisonNamesWhatOneSideLacks) {
  const std::string help =
      "Usage: tool [OPTION]\n"
      "\n"
      "Options:\n"
      "  --update         update\n"
      "                   --continued: not an option\n"
      "  --log FILE       write a log\n"
      "  -h, --help       this text\n"
      "\n"
      "Exit status:\n"
      "  0  ok (--list: at least one)\n"
      "     continued\n"
      "  6  in use by another program\n";
  const std::string manualBase =
      ".TH T 1\n.SH OPTIONS\n.TP\n.B \\-\\-update\nUpdate.\n"
      ".TP\n.BR \\-h \", \" \\-\\-help\nHelp.\n"
      ".SH \"EXIT STATUS\"\n.TP\n.B 0\nOk.\n"
      ".SH FILES\n.TP\n.I /etc/x\nNot an option.\n";
  struct Case {
    const char* name;
    std::string manual;
    std::string expected;
  };
  const Case cases[] = {
      {"the manual page lacks an option with its argument and a status", manualBase,
       "options in --help, not in the manual page: --log FILE\n"
       "exit statuses in --help, not in the manual page: 6\n"},
      {"both agree", manualBase +
           ".SH OPTIONS\n.TP\n.BI \\-\\-log \" \" FILE\nLog.\n.SH \"EXIT STATUS\"\n.TP\n.B 6\nBusy.\n",
       ""},
      {"the manual page names what --help does not", manualBase +
           ".SH OPTIONS\n.TP\n.BI \\-\\-log \" \" FILE\nLog.\n.TP\n.B \\-\\-quiet\nQuiet.\n"
           ".SH \"EXIT STATUS\"\n.TP\n.B 6\nBusy.\n.TP\n.B 7\nOther.\n",
       "options in the manual page, not in --help: --quiet\n"
       "exit statuses in the manual page, not in --help: 7\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Disagreements(FromHelp(help), FromManual(c.manual)), c.expected);
  }
}

}  // namespace
