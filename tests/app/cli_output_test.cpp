// The command line's three outputs (cli_output.h) driven directly, each on a string stream: the
// text lines as given (with the port in front when several units run), the JSON lines held to
// the schema documented in docs/usage.md ("JSON output"), and the live view's screen, replayed
// on a small terminal model with a clock of the test's own.
#include "app/programs/cli_output.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QString>

namespace varnel::testing {
namespace {

namespace cli = app::cli;
using engine::MessageDialogs;
using engine::Phase;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using std::chrono::system_clock;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    if (end == std::string::npos) {
      lines.push_back(text.substr(from));
      break;
    }
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  return lines;
}

// Counts the flushes of the stream it serves and keeps what was written.
class CountingBuffer : public std::stringbuf {
 public:
  int flushes = 0;

 protected:
  int sync() override {
    ++flushes;
    return std::stringbuf::sync();
  }
};

cli::UnitResult OkResult(const std::string& port) {
  cli::UnitResult result;
  result.port = port;
  result.node = "/dev/hidraw3";
  result.unit = 1;
  result.outcome.kind = engine::OutcomeKind::Ok;
  result.outcome.phase = Phase::Finishing;
  result.outcome.text = QStringLiteral(" Program OK !! ");
  return result;
}

cli::UnitResult FailedResult(const std::string& port, const std::string& why) {
  cli::UnitResult result;
  result.port = port;
  result.node = "/dev/hidraw5";
  result.unit = 2;
  result.outcome.kind = engine::OutcomeKind::Failed;
  result.outcome.reason = engine::EndReason::NoReply;
  result.outcome.phase = Phase::Isp;
  result.outcome.ispStep = 9;
  result.outcome.text = QString::fromStdString(why);
  result.why = why;
  return result;
}

// ---- text lines ----

TEST(CliTextOutputTest, PrintsTheLinesAsGivenWithThePortOnlyWhenAsked) {
  struct Case {
    const char* name;
    bool portPrefix;
    std::string port;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"a unit's line, one unit", false, "1-1.2", "progress: mcu 10%", "progress: mcu 10%\n"},
      {"a unit's line, several units", true, "1-1.2", "progress: mcu 10%",
       "1-1.2: progress: mcu 10%\n"},
      {"a line of the run", true, "", "waiting for a Varnel device (Ctrl+C to stop)",
       "waiting for a Varnel device (Ctrl+C to stop)\n"},
      {"a message of two lines, several units", true, "2-1", "error: first\n  second",
       "2-1: error: first\n2-1:   second\n"},
      {"a message of two lines, one unit", false, "2-1", "error: first\n  second",
       "error: first\n  second\n"},
      {"odd spacing kept", false, "1-1", "information:  Program OK !! ",
       "information:  Program OK !! \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const cli::LineKind kind :
         {cli::LineKind::Plain, cli::LineKind::Progress, cli::LineKind::Result}) {
      CountingBuffer buffer;
      std::ostream out(&buffer);
      const auto output = cli::MakeTextOutput(out, c.portPrefix);
      output->Line(c.port, c.text, kind);
      EXPECT_EQ(buffer.str(), c.expected);
      EXPECT_EQ(buffer.flushes, 1) << "each line is flushed as it is printed";
    }
  }
}

TEST(CliTextOutputTest, ShowsNoEvent) {
  std::ostringstream out;
  const auto output = cli::MakeTextOutput(out, true);
  output->Arrived("1-1.2", "/dev/hidraw3", false, 1);
  output->PhaseChanged("1-1.2", Phase::Isp, 3);
  output->Progress("1-1.2", "mcu", 10);
  output->Message("1-1.2", MessageDialogs::Kind::Error, "Program Data Error !!");
  output->Result(FailedResult("1-1.2", "Program Data Error !!"));
  output->Left("1-1.2");
  output->Finished(0, 1);
  output->Tick();
  EXPECT_EQ(out.str(), "");
}

// ---- JSON lines ----

// A JSON value as parsed, its members in the order they came and a number's text as written.
struct Json {
  enum class Type { Null, Bool, Number, String, Object, Array };
  Type type = Type::Null;
  std::string text;  // a string's value (UTF-8), a number's text, "true" or "false"
  std::vector<std::pair<std::string, Json>> members;
  std::vector<Json> items;

  const Json* Find(const std::string& key) const {
    for (const auto& [name, value] : members) {
      if (name == key) return &value;
    }
    return nullptr;
  }
};

// A strict parser of one JSON text (RFC 8259): nothing before or after the value but blanks, no
// raw control character in a string, every escape and number well-formed. Errors are thrown.
class JsonParser {
 public:
  static Json Parse(const std::string& text) {
    JsonParser parser(text);
    parser.Blanks();
    Json value = parser.Value();
    parser.Blanks();
    if (parser.at_ != text.size()) throw std::runtime_error("text after the value");
    return value;
  }

 private:
  explicit JsonParser(const std::string& text) : s_(text) {}

  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error(what + " at " + std::to_string(at_));
  }
  char Peek() const { return at_ < s_.size() ? s_[at_] : '\0'; }
  void Expect(char c) {
    if (Peek() != c) Fail(std::string("expected '") + c + "'");
    ++at_;
  }
  void Blanks() {
    while (at_ < s_.size() &&
           (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
      ++at_;
    }
  }
  void Word(const char* word) {
    for (const char* c = word; *c != '\0'; ++c) Expect(*c);
  }

  Json Value() {
    Json value;
    const char c = Peek();
    if (c == '{') {
      value.type = Json::Type::Object;
      ++at_;
      Blanks();
      if (Peek() == '}') {
        ++at_;
        return value;
      }
      while (true) {
        Blanks();
        std::string key = String();
        Blanks();
        Expect(':');
        Blanks();
        value.members.emplace_back(std::move(key), Value());
        Blanks();
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect('}');
        return value;
      }
    }
    if (c == '[') {
      value.type = Json::Type::Array;
      ++at_;
      Blanks();
      if (Peek() == ']') {
        ++at_;
        return value;
      }
      while (true) {
        Blanks();
        value.items.push_back(Value());
        Blanks();
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect(']');
        return value;
      }
    }
    if (c == '"') {
      value.type = Json::Type::String;
      value.text = String();
      return value;
    }
    if (c == 't' || c == 'f') {
      value.type = Json::Type::Bool;
      value.text = c == 't' ? "true" : "false";
      Word(c == 't' ? "true" : "false");
      return value;
    }
    if (c == 'n') {
      Word("null");
      return value;
    }
    value.type = Json::Type::Number;
    static const std::regex number(R"(^-?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?)");
    std::smatch m;
    const std::string rest = s_.substr(at_);
    if (!std::regex_search(rest, m, number) || m.length(0) == 0) Fail("not a value");
    value.text = m.str(0);
    at_ += static_cast<std::size_t>(m.length(0));
    return value;
  }

  unsigned Hex4() {
    if (at_ + 4 > s_.size()) Fail("short \\u escape");
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[at_++];
      code <<= 4;
      if (h >= '0' && h <= '9') {
        code |= static_cast<unsigned>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        code |= static_cast<unsigned>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        code |= static_cast<unsigned>(h - 'A' + 10);
      } else {
        Fail("bad \\u escape");
      }
    }
    return code;
  }

  static void AppendUtf8(std::string& out, unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }

  std::string String() {
    Expect('"');
    std::string out;
    while (true) {
      if (at_ >= s_.size()) Fail("unterminated string");
      const auto c = static_cast<unsigned char>(s_[at_++]);
      if (c == '"') return out;
      if (c < 0x20) Fail("raw control character in a string");
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= s_.size()) Fail("unterminated escape");
      const char e = s_[at_++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          unsigned code = Hex4();
          if (code >= 0xD800 && code <= 0xDBFF) {
            Expect('\\');
            Expect('u');
            const unsigned low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) Fail("lone high surrogate");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code <= 0xDFFF) {
            Fail("lone low surrogate");
          }
          AppendUtf8(out, code);
          break;
        }
        default:
          Fail("bad escape");
      }
    }
  }

  const std::string& s_;
  std::size_t at_ = 0;
};

// One row of the schema table: the event ("every" for the fields all events have), the field
// ("updater.device_id" for a member of a nested object; empty for an event with no field of its
// own), its type.
struct SchemaRow {
  std::string event;
  std::string field;
  std::string type;
};

std::string Trimmed(std::string s) {
  const std::size_t first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  s = s.substr(first, s.find_last_not_of(" \t") - first + 1);
  if (s.size() >= 2 && s.front() == '`' && s.back() == '`') s = s.substr(1, s.size() - 2);
  return s;
}

// The lines of docs/usage.md under the heading "JSON output", up to the next heading.
std::vector<std::string> JsonSection(std::string* problem) {
  std::ifstream in(VARNEL_USAGE_DOC);
  if (!in) {
    *problem = std::string("cannot read ") + VARNEL_USAGE_DOC;
    return {};
  }
  std::vector<std::string> section;
  bool under = false;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind('#', 0) == 0) {
      if (under) break;
      under = line.find(" JSON output") != std::string::npos;
      continue;
    }
    if (under) section.push_back(line);
  }
  if (section.empty()) *problem = "no heading \"JSON output\" in docs/usage.md";
  return section;
}

// The section's examples: the lines of its code blocks that hold a JSON object.
std::vector<std::string> JsonExamples(const std::vector<std::string>& section) {
  std::vector<std::string> examples;
  bool inBlock = false;
  for (const std::string& line : section) {
    if (line.rfind("```", 0) == 0) {
      inBlock = !inBlock;
    } else if (inBlock && line.rfind('{', 0) == 0) {
      examples.push_back(line);
    }
  }
  return examples;
}

// The table of the section whose header row is "| Event | Field | Type | Meaning |".
std::vector<SchemaRow> ReadSchema(std::string* problem) {
  const std::vector<std::string> section = JsonSection(problem);
  std::vector<SchemaRow> rows;
  bool inTable = false;
  for (const std::string& line : section) {
    if (!inTable) {
      if (line.rfind("| Event | Field | Type | Meaning |", 0) == 0) inTable = true;
      continue;
    }
    if (line.rfind('|', 0) != 0) break;
    std::vector<std::string> cells;
    std::size_t from = 1;
    for (std::size_t bar = line.find('|', from); bar != std::string::npos;
         bar = line.find('|', from)) {
      cells.push_back(Trimmed(line.substr(from, bar - from)));
      from = bar + 1;
    }
    if (cells.size() < 4) {
      *problem = "a row of the schema table with fewer than 4 cells: " + line;
      return {};
    }
    if (cells[0].find_first_not_of("-: ") == std::string::npos) continue;  // |---|---|
    rows.push_back({cells[0], cells[1] == "—" ? "" : cells[1], cells[2]});
  }
  if (rows.empty() && problem->empty()) {
    *problem = "no schema table under \"JSON output\" in docs/usage.md";
  }
  return rows;
}

// Whether `value` is of the documented `type`; *why says how it is not.
bool HasType(const Json& value, const std::string& type, std::string* why) {
  static const std::regex integer(R"(^-?(0|[1-9][0-9]*)$)");
  static const std::regex time(
      R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}[+-][0-9]{2}:[0-9]{2}$)");
  bool ok = false;
  if (type == "string") {
    ok = value.type == Json::Type::String;
  } else if (type == "integer") {
    ok = value.type == Json::Type::Number && std::regex_match(value.text, integer);
  } else if (type == "number") {
    ok = value.type == Json::Type::Number;
  } else if (type == "time") {
    ok = value.type == Json::Type::String && std::regex_match(value.text, time);
  } else if (type == "object or null") {
    ok = value.type == Json::Type::Object || value.type == Json::Type::Null;
  } else {
    *why = "the schema names a type the test does not know: " + type;
    return false;
  }
  if (!ok) *why = "is not of type " + type + " (" + value.text + ")";
  return ok;
}

// Every member of `line` (a parsed event) is one the schema documents for its event, in the
// documented order, and of its type; every documented member is there; nested objects alike.
std::string CheckAgainstSchema(const Json& line, const std::vector<SchemaRow>& schema) {
  if (line.type != Json::Type::Object) return "not an object";
  const Json* event = line.Find("event");
  if (event == nullptr || event->type != Json::Type::String) return "no \"event\" string";
  std::vector<const SchemaRow*> top;
  std::map<std::string, std::vector<const SchemaRow*>> nested;
  bool known = false;
  for (const SchemaRow& row : schema) {
    if (row.event == event->text) known = true;
    if (row.event != "every" && row.event != event->text) continue;
    if (row.field.empty()) continue;
    const std::size_t dot = row.field.find('.');
    if (dot == std::string::npos) {
      top.push_back(&row);
    } else {
      nested[row.field.substr(0, dot)].push_back(&row);
    }
  }
  if (!known) return "event \"" + event->text + "\" is not documented";
  std::string report;
  const auto compare = [&](const Json& object, const std::vector<const SchemaRow*>& rows,
                           const std::string& prefix) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.members) keys.push_back(prefix + key);
    std::vector<std::string> documented;
    for (const SchemaRow* row : rows) documented.push_back(row->field);
    if (keys != documented) {
      report += "members ";
      for (const std::string& k : keys) report += k + " ";
      report += "instead of ";
      for (const std::string& k : documented) report += k + " ";
      report += "\n";
      return;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
      std::string why;
      if (!HasType(object.members[i].second, rows[i]->type, &why)) {
        report += rows[i]->field + " " + why + "\n";
      }
    }
  };
  compare(line, top, "");
  for (const auto& [key, value] : line.members) {
    if (value.type != Json::Type::Object) continue;
    compare(value, nested[key], key + ".");
  }
  return report;
}

system_clock::time_point At(std::int64_t unixMs) {
  return system_clock::time_point(milliseconds(unixMs));
}

// Sets the local time zone for the test's life (a POSIX zone, which needs no zone files).
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

class CliJsonOutputTest : public ::testing::Test {
 protected:
  CliJsonOutputTest()
      : output(cli::MakeJsonOutput(out, {"1.2.3", "0123456789ab", "ba9876543210"})) {}

  // The lines written since the last call, each parsed (a parse failure fails the test).
  std::vector<Json> Take() {
    const std::string text = out.str().substr(taken_);
    taken_ = out.str().size();
    std::vector<Json> parsed;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << "a line is left open: " << text;
    for (const std::string& line : SplitLines(text)) {
      try {
        parsed.push_back(JsonParser::Parse(line));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON (" << e.what() << "): " << line;
      }
      // Another reader agrees that it is one valid JSON object.
      QJsonParseError error{};
      const QJsonDocument document =
          QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
      EXPECT_EQ(error.error, QJsonParseError::NoError)
          << error.errorString().toStdString() << ": " << line;
      EXPECT_TRUE(document.isObject()) << line;
    }
    return parsed;
  }
  Json TakeOne() {
    std::vector<Json> lines = Take();
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? Json{} : lines.front();
  }

  std::ostringstream out;
  std::unique_ptr<cli::Output> output;

 private:
  std::size_t taken_ = 0;
};

// Every kind of event the output writes, each with what makes it differ (a result ok with the
// updater's identity, failed without it, aborted; texts with quotes, newlines, control
// characters and UTF-8): each line has exactly the documented members, in the documented order,
// with the documented types; and every event documented was written.
TEST_F(CliJsonOutputTest, EveryEventHasExactlyTheDocumentedFields) {
  std::string problem;
  const std::vector<SchemaRow> schema = ReadSchema(&problem);
  ASSERT_FALSE(schema.empty()) << problem;

  output->Arrived("1-1.2", "/dev/hidraw3", false, 1);
  output->Arrived("1-1.3", "/dev/hidraw4", true, 2);
  output->PhaseChanged("1-1.2", Phase::EnteringUpdater, 0);
  output->PhaseChanged("1-1.2", Phase::Isp, 5);
  output->Progress("1-1.2", "mcu", 10);
  output->Progress("1-1.2", "dsp", 100);
  output->Message("1-1.2", MessageDialogs::Kind::Information, " Program OK !! ");
  output->Message("1-1.3", MessageDialogs::Kind::Error, "two \"quoted\"\nlines\\");
  output->Message("", MessageDialogs::Kind::Plain, "Größe – 日本");
  cli::UnitResult ok = OkResult("1-1.2");
  ok.outcome.updater = engine::UpdaterIdentity{0x1234ABCDu, 0xFFFFFFFFu, 0x5u};
  ok.started = At(1798916645123);
  ok.ended = At(1798916705456);
  output->Result(ok);
  output->Result(FailedResult("1-1.3", "Program Data Error !!"));
  cli::UnitResult aborted = FailedResult("1-1.4", "interrupted; aborted");
  aborted.outcome.kind = engine::OutcomeKind::Aborted;
  aborted.outcome.reason = engine::EndReason::Aborted;
  aborted.outcome.text.clear();
  output->Result(aborted);
  cli::UnitResult refused = FailedResult("1-1.5", "permission denied");
  refused.unit = 0;
  refused.outcome.phase = Phase::Idle;
  refused.outcome.ispStep = 0;
  refused.outcome.reason = engine::EndReason::Permission;
  output->Result(refused);
  output->Left("1-1.2");
  output->Finished(1, 3);

  const std::vector<Json> lines = Take();
  ASSERT_EQ(lines.size(), 15u);
  std::set<std::string> written;
  for (const Json& line : lines) {
    const Json* event = line.Find("event");
    if (event != nullptr) written.insert(event->text);
    EXPECT_EQ(CheckAgainstSchema(line, schema), "") << out.str();
  }
  std::set<std::string> documented;
  for (const SchemaRow& row : schema) {
    if (row.event != "every") documented.insert(row.event);
  }
  EXPECT_EQ(written, documented) << "every documented event is written, and no other";
  // The schema's own reader found the whole table: the common members and a nested one.
  EXPECT_TRUE(std::any_of(schema.begin(), schema.end(), [](const SchemaRow& r) {
    return r.event == "every" && r.field == "time";
  }));
  EXPECT_TRUE(std::any_of(schema.begin(), schema.end(),
                          [](const SchemaRow& r) { return r.field == "updater.device_id"; }));
}

// The examples in the documentation are lines the output could write: each fits the schema,
// and there is one of every event.
TEST(CliJsonDocumentationTest, ExamplesFitTheSchema) {
  std::string problem;
  const std::vector<SchemaRow> schema = ReadSchema(&problem);
  ASSERT_FALSE(schema.empty()) << problem;
  const std::vector<std::string> examples = JsonExamples(JsonSection(&problem));
  std::set<std::string> shown;
  for (const std::string& example : examples) {
    SCOPED_TRACE(example);
    Json line;
    try {
      line = JsonParser::Parse(example);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not JSON: " << e.what();
      continue;
    }
    EXPECT_EQ(CheckAgainstSchema(line, schema), "");
    if (const Json* event = line.Find("event")) shown.insert(event->text);
  }
  std::set<std::string> documented;
  for (const SchemaRow& row : schema) {
    if (row.event != "every") documented.insert(row.event);
  }
  EXPECT_EQ(shown, documented) << "an example of each event";
}

// The schema check itself fails a line that lacks a member, has one too many, has one out of
// order or of another type, or is of an undocumented event.
TEST(CliJsonSchemaCheckTest, NamesWhatDiffersFromTheSchema) {
  const std::vector<SchemaRow> schema = {{"every", "event", "string"},
                                         {"every", "time", "time"},
                                         {"left", "", ""},
                                         {"progress", "percent", "integer"},
                                         {"result", "updater", "object or null"},
                                         {"result", "updater.device_id", "string"}};
  const std::string time = R"("time":"2027-01-02T19:04:05.123+00:00")";
  struct Case {
    const char* name;
    std::string line;
    bool fits;
  };
  const Case cases[] = {
      {"fits", R"({"event":"progress",)" + time + R"(,"percent":10})", true},
      {"no own member", R"({"event":"left",)" + time + "}", true},
      {"null object", R"({"event":"result",)" + time + R"(,"updater":null})", true},
      {"nested object", R"({"event":"result",)" + time + R"(,"updater":{"device_id":"0x1"}})",
       true},
      {"missing", R"({"event":"progress",)" + time + "}", false},
      {"one too many", R"({"event":"left",)" + time + R"(,"x":1})", false},
      {"out of order", R"({)" + time + R"(,"event":"left"})", false},
      {"not an integer", R"({"event":"progress",)" + time + R"(,"percent":1.5})", false},
      {"a time without its zone", R"({"event":"left","time":"2027-01-02T19:04:05.123"})", false},
      {"nested member missing", R"({"event":"result",)" + time + R"(,"updater":{}})", false},
      {"undocumented event", R"({"event":"other",)" + time + "}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckAgainstSchema(JsonParser::Parse(c.line), schema).empty(), c.fits);
  }
}

// Texts reach the reader exactly: quotes, backslashes, control characters, odd spacing and
// UTF-8 in a message's text, a result's message and why, a port and a node.
TEST_F(CliJsonOutputTest, StringsRoundTripExactly) {
  const std::string texts[] = {
      "plain",
      "  Program OK !!  ",
      "quote \" and backslash \\ and slash /",
      "two\nlines\n  the second indented",
      "tab\tcarriage\rbell\a form\f back\b",
      std::string("nul\0and \x01\x1f\x7f", sizeof "nul\0and \x01\x1f\x7f" - 1),
      "Größe – 日本 😀",
      "",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    output->Message(text, MessageDialogs::Kind::Error, text);
    const Json message = TakeOne();
    ASSERT_NE(message.Find("text"), nullptr);
    EXPECT_EQ(message.Find("text")->text, text);
    EXPECT_EQ(message.Find("port")->text, text);

    cli::UnitResult result = FailedResult("1-1.2", text);
    result.node = text;
    output->Result(result);
    const Json line = TakeOne();
    ASSERT_NE(line.Find("why"), nullptr);
    EXPECT_EQ(line.Find("message")->text, text);
    EXPECT_EQ(line.Find("why")->text, text);
    EXPECT_EQ(line.Find("node")->text, text);
  }
  // The other reader decodes the same text.
  output->Message("1-1.2", MessageDialogs::Kind::Plain, "Größe \"x\"\n\t😀");
  const std::string line = out.str().substr(out.str().rfind('{'));
  const QJsonObject object = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
  EXPECT_EQ(object.value(QStringLiteral("text")).toString(), QString::fromUtf8("Größe \"x\"\n\t😀"));
}

// A byte that is no part of well-formed UTF-8 (a node's name can hold anything) becomes U+FFFD,
// so that the line stays valid JSON; well-formed sequences around it are kept.
TEST_F(CliJsonOutputTest, MalformedUtf8BecomesTheReplacementCharacter) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"a\xFF"
       "b",
       "a" + fffd + "b"},
      {"cut \xC3", "cut " + fffd},
      {"overlong \xC0\xAF", "overlong " + fffd + fffd},
      {"surrogate \xED\xA0\x80", "surrogate " + fffd + fffd + fffd},
      {"stray \x80 ü", "stray " + fffd + " ü"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    output->Message("1-1.2", MessageDialogs::Kind::Plain, c.text);
    const Json line = TakeOne();
    ASSERT_NE(line.Find("text"), nullptr);
    EXPECT_EQ(line.Find("text")->text, c.expected);
  }
}

// Each event's members hold what it was told, in the documented words.
TEST_F(CliJsonOutputTest, EventsCarryWhatTheyWereTold) {
  output->Arrived("1-1.2", "/dev/hidraw3", false, 1);
  Json line = TakeOne();
  EXPECT_EQ(line.Find("event")->text, "arrival");
  EXPECT_EQ(line.Find("port")->text, "1-1.2");
  EXPECT_EQ(line.Find("node")->text, "/dev/hidraw3");
  EXPECT_EQ(line.Find("identity")->text, "run");
  EXPECT_EQ(line.Find("unit")->text, "1");
  output->Arrived("1-1.3", "/dev/hidraw4", true, 7);
  line = TakeOne();
  EXPECT_EQ(line.Find("identity")->text, "updater");
  EXPECT_EQ(line.Find("unit")->text, "7");

  struct PhaseCase {
    Phase phase;
    std::int32_t step;
    const char* name;
    const char* shownStep;
  };
  for (const PhaseCase& c : {PhaseCase{Phase::Isp, 12, "Isp", "12"},
                             PhaseCase{Phase::ReturningToFirmware, 0, "ReturningToFirmware", "0"},
                             PhaseCase{Phase::DspDownload, 3, "DspDownload", "0"}}) {
    output->PhaseChanged("1-1.2", c.phase, c.step);
    line = TakeOne();
    EXPECT_EQ(line.Find("phase")->text, c.name);
    EXPECT_EQ(line.Find("step")->text, c.shownStep) << "the ISP step only in Isp";
  }

  output->Progress("1-1.2", "dsp", 30);
  line = TakeOne();
  EXPECT_EQ(line.Find("what")->text, "dsp");
  EXPECT_EQ(line.Find("percent")->text, "30");

  for (const auto& [kind, name] : {std::pair{MessageDialogs::Kind::Error, "error"},
                                   std::pair{MessageDialogs::Kind::Information, "information"},
                                   std::pair{MessageDialogs::Kind::Plain, "message"}}) {
    output->Message("1-1.2", kind, "x");
    EXPECT_EQ(TakeOne().Find("kind")->text, name);
  }

  cli::UnitResult ok = OkResult("1-1.2");
  ok.outcome.updater = engine::UpdaterIdentity{0x1234ABCDu, 0xFFFFFFFFu, 0x5u};
  output->Result(ok);
  line = TakeOne();
  EXPECT_EQ(line.Find("outcome")->text, "ok");
  EXPECT_EQ(line.Find("reason")->text, "none");
  EXPECT_EQ(line.Find("phase")->text, "Finishing");
  EXPECT_EQ(line.Find("message")->text, " Program OK !! ");
  EXPECT_EQ(line.Find("why")->text, "");
  EXPECT_EQ(line.Find("version")->text, "1.2.3");
  EXPECT_EQ(line.Find("mcu_sha256")->text, "0123456789ab");
  EXPECT_EQ(line.Find("dsp_sha256")->text, "ba9876543210");
  const Json* updater = line.Find("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_EQ(updater->type, Json::Type::Object);
  EXPECT_EQ(updater->Find("device_id")->text, "0x1234ABCD");
  EXPECT_EQ(updater->Find("config0")->text, "0xFFFFFFFF");
  EXPECT_EQ(updater->Find("config1")->text, "0x00000005");

  output->Result(FailedResult("1-1.3", "ISP Sync Error !!"));
  line = TakeOne();
  EXPECT_EQ(line.Find("outcome")->text, "failed");
  EXPECT_EQ(line.Find("reason")->text, "no-reply");
  EXPECT_EQ(line.Find("phase")->text, "Isp");
  EXPECT_EQ(line.Find("step")->text, "9");
  EXPECT_EQ(line.Find("unit")->text, "2");
  EXPECT_EQ(line.Find("node")->text, "/dev/hidraw5");
  EXPECT_EQ(line.Find("updater")->type, Json::Type::Null);

  output->Left("1-1.3");
  line = TakeOne();
  EXPECT_EQ(line.Find("event")->text, "left");
  EXPECT_EQ(line.Find("port")->text, "1-1.3");
  output->Finished(4, 2);
  line = TakeOne();
  EXPECT_EQ(line.Find("event")->text, "finished");
  EXPECT_EQ(line.Find("port")->text, "");
  EXPECT_EQ(line.Find("ok")->text, "4");
  EXPECT_EQ(line.Find("failed")->text, "2");
}

// The text lines and the ticks write nothing.
TEST_F(CliJsonOutputTest, IgnoresTheTextLines) {
  output->Line("1-1.2", "progress: mcu 10%", cli::LineKind::Progress);
  output->Line("", "waiting for a Varnel device (Ctrl+C to stop)", cli::LineKind::Plain);
  output->Line("1-1.2", "result: device 1 /dev/hidraw3: ok", cli::LineKind::Result);
  output->Tick();
  EXPECT_EQ(out.str(), "");
}

// A result's start and end in local time with the zone as a number, whatever the zone, and
// its duration in seconds with three decimals; "time" is now, in the same form.
TEST_F(CliJsonOutputTest, TimesAreLocalWithTheirZone) {
  struct Case {
    const char* zone;
    std::int64_t startedMs;
    std::int64_t endedMs;
    const char* started;
    const char* ended;
    const char* duration;
  };
  const Case cases[] = {
      {"UTC0", 1798916645123, 1798916728579, "2027-01-02T19:04:05.123+00:00",
       "2027-01-02T19:05:28.579+00:00", "83.456"},
      {"XST-05:30", 1798916645123, 1798916645123, "2027-01-03T00:34:05.123+05:30",
       "2027-01-03T00:34:05.123+05:30", "0.000"},
      {"YST+03", 1798916645999, 1798916646000, "2027-01-02T16:04:05.999-03:00",
       "2027-01-02T16:04:06.000-03:00", "0.001"},
      {"UTC0", 1798916646000, 1798916645750, "2027-01-02T19:04:06.000+00:00",
       "2027-01-02T19:04:05.750+00:00", "-0.250"},
      {"UTC0", -1500, 0, "1969-12-31T23:59:58.500+00:00", "1970-01-01T00:00:00.000+00:00", "1.500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.started);
    const LocalZone zone(c.zone);
    cli::UnitResult result = OkResult("1-1.2");
    result.started = At(c.startedMs);
    result.ended = At(c.endedMs);
    const auto before = system_clock::now();
    output->Result(result);
    const Json line = TakeOne();
    EXPECT_EQ(line.Find("started")->text, c.started);
    EXPECT_EQ(line.Find("ended")->text, c.ended);
    EXPECT_EQ(line.Find("duration_s")->text, c.duration);
    // "time": this moment, in this zone; read back it lies between before and after.
    const std::string time = line.Find("time")->text;
    std::tm tm{};
    ASSERT_NE(::strptime(time.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << time;
    const int sign = time[23] == '-' ? -1 : 1;
    const long offset =
        sign * (std::stol(time.substr(24, 2)) * 3600 + std::stol(time.substr(27, 2)) * 60);
    const auto at = system_clock::from_time_t(::timegm(&tm) - offset) +
                    milliseconds(std::stoi(time.substr(20, 3)));
    EXPECT_GE(at, std::chrono::floor<milliseconds>(before)) << time;
    EXPECT_LE(at, system_clock::now()) << time;
  }
}

// ---- the live view ----

// A terminal as the live view uses it: characters written at the cursor (wrapping at the
// width), "\r", "\n", cursor up (ESC [ n A) and clear line (ESC [ 2 K); any other escape is a
// fault. The screen is as tall as it needs to be, so what scrolled stays readable above.
class Screen {
 public:
  explicit Screen(std::size_t width) : width_(width) {}

  void Feed(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const char c = bytes[i];
      if (c == '\x1b') {
        std::size_t j = i + 1;
        if (j >= bytes.size() || bytes[j] != '[') {
          ADD_FAILURE() << "an escape other than CSI at " << i;
          return;
        }
        ++j;
        std::string digits;
        while (j < bytes.size() && bytes[j] >= '0' && bytes[j] <= '9') digits += bytes[j++];
        if (j >= bytes.size()) {
          ADD_FAILURE() << "an unterminated escape";
          return;
        }
        const int n = digits.empty() ? 1 : std::stoi(digits);
        if (bytes[j] == 'A') {
          row_ = row_ >= static_cast<std::size_t>(n) ? row_ - static_cast<std::size_t>(n) : 0;
          ++upMoves;
        } else if (bytes[j] == 'K' && digits == "2") {
          Line().clear();
        } else {
          ADD_FAILURE() << "an escape the live view should not need: ESC [" << digits << bytes[j];
        }
        i = j;
      } else if (c == '\r') {
        col_ = 0;
      } else if (c == '\n') {
        ++row_;
        col_ = 0;
      } else {
        // A character: its UTF-8 continuation bytes go with it into one cell.
        std::string cell(1, c);
        while (i + 1 < bytes.size() && (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) == 0x80) {
          cell += bytes[++i];
        }
        if (col_ >= width_) {
          ++wraps;
          ++row_;
          col_ = 0;
        }
        std::vector<std::string>& line = Line();
        if (line.size() <= col_) line.resize(col_ + 1, " ");
        line[col_++] = cell;
      }
    }
  }

  // The screen's lines, trailing blanks and the empty lines at the bottom left out.
  std::vector<std::string> Text() const {
    std::vector<std::string> text;
    for (const std::vector<std::string>& cells : lines_) {
      std::string line;
      for (const std::string& cell : cells) line += cell;
      while (!line.empty() && line.back() == ' ') line.pop_back();
      text.push_back(line);
    }
    while (!text.empty() && text.back().empty()) text.pop_back();
    return text;
  }
  std::size_t CursorRow() const { return row_; }
  std::size_t CursorColumn() const { return col_; }

  int wraps = 0;
  int upMoves = 0;

 private:
  std::vector<std::string>& Line() {
    if (lines_.size() <= row_) lines_.resize(row_ + 1);
    return lines_[row_];
  }
  const std::size_t width_;
  std::vector<std::vector<std::string>> lines_;
  std::size_t row_ = 0;
  std::size_t col_ = 0;
};

class CliLiveOutputTest : public ::testing::Test {
 protected:
  explicit CliLiveOutputTest(int columns = 100) { Make(columns); }

  void Make(int columns) {
    out.str("");
    fed_ = 0;
    screen = std::make_unique<Screen>(static_cast<std::size_t>(columns));
    output = cli::MakeLiveOutput(out, columns, [this] { return now; });
  }
  // The screen after everything written so far.
  std::vector<std::string> Shown() {
    screen->Feed(out.str().substr(fed_));
    fed_ = out.str().size();
    return screen->Text();
  }
  std::size_t Written() const { return out.str().size(); }

  // Two units: 1-1.10 arrived at 0 s, in its ISP at 40 % of the MCU image; 1-1.2 arrived at
  // 10 s, its DSP download done; now 72 s.
  void TwoUnits() {
    output->Arrived("1-1.10", "/dev/hidraw3", false, 1);
    now += seconds(10);
    output->Arrived("1-1.2", "/dev/hidraw4", true, 2);
    output->PhaseChanged("1-1.10", Phase::EnteringUpdater, 0);
    output->PhaseChanged("1-1.10", Phase::Isp, 5);
    for (int p = 10; p <= 40; p += 10) output->Progress("1-1.10", "mcu", p);
    output->PhaseChanged("1-1.2", Phase::Isp, 9);
    output->Progress("1-1.2", "mcu", 100);
    output->PhaseChanged("1-1.2", Phase::DspDownload, 0);
    output->Progress("1-1.2", "dsp", 100);
    now += seconds(62);
    output->Tick();
  }

  steady_clock::time_point now{};
  std::ostringstream out;
  std::unique_ptr<Screen> screen;
  std::unique_ptr<cli::Output> output;

 private:
  std::size_t fed_ = 0;
};

const char* const kRow12 = "1-1.2   DspDownload          dsp [####################] 100%  1:02";
const char* const kRow110 = "1-1.10  Isp 5                mcu [########............]  40%  1:12";

TEST_F(CliLiveOutputTest, ShowsARowPerUnitInPortOrderAndTheCounts) {
  TwoUnits();
  EXPECT_EQ(Shown(), (std::vector<std::string>{kRow12, kRow110, "ok 0  failed 0"}));
  // The cursor waits below the block, at the start of its line.
  EXPECT_EQ(screen->CursorRow(), 3u);
  EXPECT_EQ(screen->CursorColumn(), 0u);
  EXPECT_EQ(screen->wraps, 0);
}

TEST_F(CliLiveOutputTest, BarFollowsTheDataPhase) {
  output->Arrived("1-1.2", "/dev/hidraw3", false, 1);
  struct Step {
    Phase phase;
    int mcu;  // a progress of the MCU image (-1: none)
    int dsp;  // a progress of the DSP download (-1: none)
    const char* row;
  };
  const Step steps[] = {
      {Phase::EnteringUpdater, -1, -1,
       "1-1.2  EnteringUpdater      mcu [....................]   0%  0:00"},
      {Phase::Isp, 50, -1, "1-1.2  Isp 0                mcu [##########..........]  50%  0:00"},
      {Phase::ParameterExchange, 100, -1,
       "1-1.2  ParameterExchange    mcu [####################] 100%  0:00"},
      {Phase::DspDownload, -1, -1,
       "1-1.2  DspDownload          dsp [....................]   0%  0:00"},
      {Phase::DspDownload, -1, 70,
       "1-1.2  DspDownload          dsp [##############......]  70%  0:00"},
      {Phase::Closing, -1, 100,
       "1-1.2  Closing              dsp [####################] 100%  0:00"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.row);
    output->PhaseChanged("1-1.2", s.phase, 0);
    if (s.mcu >= 0) output->Progress("1-1.2", "mcu", s.mcu);
    if (s.dsp >= 0) output->Progress("1-1.2", "dsp", s.dsp);
    EXPECT_EQ(Shown(), (std::vector<std::string>{s.row, "ok 0  failed 0"}));
  }
}

TEST_F(CliLiveOutputTest, FinishedRowKeepsItsResultUntilTheUnitLeaves) {
  TwoUnits();
  output->Result(OkResult("1-1.2"));
  now += seconds(30);
  output->Result(FailedResult("1-1.10", "Program Data Error !!"));
  now += seconds(100);
  output->Tick();
  // The finished rows keep the time they took (62 s and 102 s), not the time since.
  const std::vector<std::string> finished = {
      "1-1.2   ok                                                    1:02",
      "1-1.10  failed (Program Data Error !!)                        1:42", "ok 1  failed 1"};
  EXPECT_EQ(Shown(), finished);
  output->Left("1-1.2");
  EXPECT_EQ(Shown(), (std::vector<std::string>{finished[1], finished[2]}));
  // The next unit on that port gets a fresh row and clock; the counts stay.
  output->Arrived("1-1.2", "/dev/hidraw6", false, 3);
  now += seconds(5);
  output->Tick();
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         "1-1.2   Idle                 mcu [....................]   0%  0:05",
                         finished[1], finished[2]}));
  output->Left("1-1.10");
  output->Left("1-1.2");
  output->Finished(1, 1);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"ok 1  failed 1"}));
}

TEST_F(CliLiveOutputTest, ProgressLinesDoNotScrollOtherLinesDo) {
  TwoUnits();
  const std::size_t before = Written();
  output->Line("1-1.10", "progress: mcu 40%", cli::LineKind::Progress);
  EXPECT_EQ(Written(), before) << "a progress line changes nothing on the screen";

  output->Line("", "waiting for a Varnel device (Ctrl+C to stop)", cli::LineKind::Plain);
  output->Line("1-1.2", "information:  Program OK !! ", cli::LineKind::Plain);
  output->Line("1-1.2", "error: two\n  lines", cli::LineKind::Plain);
  output->Result(OkResult("1-1.2"));
  output->Line("1-1.2", "result: device 2 /dev/hidraw4: ok", cli::LineKind::Result);
  output->Line("1-1.10", "progress: mcu 50%", cli::LineKind::Progress);
  EXPECT_EQ(Shown(),
            (std::vector<std::string>{
                "waiting for a Varnel device (Ctrl+C to stop)",
                "1-1.2: information:  Program OK !!",  // the screen shows no trailing blank
                "1-1.2: error: two",
                "1-1.2:   lines",
                "1-1.2: result: device 2 /dev/hidraw4: ok",
                "1-1.2   ok                                                    1:02",
                kRow110,
                "ok 1  failed 0",
            }));
  EXPECT_EQ(screen->wraps, 0);
}

TEST_F(CliLiveOutputTest, RedrawsOnlyWhenWhatItShowsChanges) {
  TwoUnits();
  Shown();
  std::size_t before = Written();
  output->Tick();
  now += milliseconds(999);  // 1:12.999: the times shown stay
  output->Tick();
  output->Progress("1-1.10", "mcu", 40);  // told again
  output->Message("1-1.10", MessageDialogs::Kind::Error, "x");
  EXPECT_EQ(Written(), before);
  now += milliseconds(1);
  output->Tick();
  EXPECT_GT(Written(), before);
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         "1-1.2   DspDownload          dsp [####################] 100%  1:03",
                         "1-1.10  Isp 5                mcu [########............]  40%  1:13",
                         "ok 0  failed 0"}));
  // Once every unit has finished, time passing changes nothing.
  output->Result(OkResult("1-1.2"));
  output->Result(OkResult("1-1.10"));
  before = Written();
  now += seconds(90);
  output->Tick();
  EXPECT_EQ(Written(), before);
}

// Each row is cut to one less than the terminal's width (no line wraps, and no character is cut
// in two), and shows what the wide row begins with.
TEST_F(CliLiveOutputTest, FitsTheTerminalsWidth) {
  Make(200);
  TwoUnits();
  const std::string why = "Größe – ü Program Data Error !! (a long reason that goes on)";
  output->Result(FailedResult("1-1.2", why));
  const std::vector<std::string> wide = Shown();
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[0], "1-1.2   failed (" + why + ")  1:02");
  for (const int columns : {70, 40, 20, 8}) {
    SCOPED_TRACE(columns);
    Make(columns);
    TwoUnits();
    output->Result(FailedResult("1-1.2", why));
    const std::vector<std::string> shown = Shown();
    EXPECT_EQ(screen->wraps, 0);
    ASSERT_EQ(shown.size(), wide.size());
    for (std::size_t i = 0; i < shown.size(); ++i) {
      // Characters, not bytes: the UTF-8 row is cut between characters.
      const QString row = QString::fromStdString(shown[i]);
      const QString full = QString::fromStdString(wide[i]);
      EXPECT_FALSE(row.contains(QChar(0xFFFD))) << shown[i];
      EXPECT_LE(row.size(), columns - 1) << shown[i];
      EXPECT_EQ(row, full.left(columns - 1).trimmed()) << shown[i];
    }
  }
}

// A block that shrinks and grows as units come and go, with lines scrolling in between: the
// screen never holds a stale row or a second copy of the block.
TEST_F(CliLiveOutputTest, TheBlockStaysInPlace) {
  std::vector<std::string> scrolled;
  for (int unit = 1; unit <= 4; ++unit) {
    const std::string port = "1-" + std::to_string(unit);
    output->Arrived(port, "/dev/hidraw" + std::to_string(unit), false, unit);
    const std::string line = "device " + std::to_string(unit) + ": arrived";
    output->Line(port, line, cli::LineKind::Plain);
    scrolled.push_back(port + ": " + line);
  }
  output->Result(OkResult("1-2"));
  output->Left("1-2");
  output->Left("1-4");
  output->Line("", "a line of the run", cli::LineKind::Plain);
  scrolled.push_back("a line of the run");
  std::vector<std::string> expected = scrolled;
  expected.push_back("1-1  Idle                 mcu [....................]   0%  0:00");
  expected.push_back("1-3  Idle                 mcu [....................]   0%  0:00");
  expected.push_back("ok 1  failed 0");
  EXPECT_EQ(Shown(), expected);
  EXPECT_GT(screen->upMoves, 0) << "the block was redrawn in place";
  EXPECT_EQ(screen->CursorRow(), expected.size());
}

TEST_F(CliLiveOutputTest, OneUnitIsOneRow) {
  output->Line("1-1.2", "device 1: /dev/hidraw3 (run mode)", cli::LineKind::Plain);
  output->Arrived("1-1.2", "/dev/hidraw3", false, 1);
  output->PhaseChanged("1-1.2", Phase::Isp, 1);
  now += seconds(3);
  output->Tick();
  EXPECT_EQ(Shown(), (std::vector<std::string>{
                         "1-1.2: device 1: /dev/hidraw3 (run mode)",
                         "1-1.2  Isp 1                mcu [....................]   0%  0:03",
                         "ok 0  failed 0"}));
}

}  // namespace
}  // namespace varnel::testing
