#include "app/programs/cli_output.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel::app::cli {

namespace {

using engine::MessageDialogs;

// ---- what the forms share ----

// `text` with "PORT: " before each of its lines when `port` is given (a message of several lines
// keeps its port on each, so that a reader of interleaved units can tell them apart).
std::string WithPort(const std::string& port, const std::string& text) {
  if (port.empty()) return text;
  std::string out;
  out.reserve(text.size() + port.size() + 2);
  std::size_t from = 0;
  while (true) {
    const std::size_t end = text.find('\n', from);
    out += port;
    out += ": ";
    if (end == std::string::npos) {
      out.append(text, from, std::string::npos);
      return out;
    }
    out.append(text, from, end + 1 - from);
    from = end + 1;
  }
}

// The length of the well-formed UTF-8 sequence at s[at] (a lead byte of 0x80 or more), 0 when
// it is not one (a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, or
// cut short).
std::size_t Utf8SequenceLength(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  std::uint32_t min = 0;
  std::uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, min = 0x80, code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, min = 0x800, code = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, min = 0x10000, code = lead & 0x07u;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3Fu);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// How many characters (code points) `s` shows; a malformed byte counts as one.
std::size_t Characters(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++count) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : Utf8SequenceLength(s, i);
    i += n == 0 ? 1 : n;
  }
  return count;
}

// The first `limit` characters of `s`, never cutting a character in two.
std::string FirstCharacters(const std::string& s, std::size_t limit) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < s.size() && count < limit) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : Utf8SequenceLength(s, i);
    i += n == 0 ? 1 : n;
    ++count;
  }
  return s.substr(0, i);
}

// `s` padded with blanks to `width` characters (longer ones are left whole).
std::string Padded(std::string s, std::size_t width) {
  const std::size_t shown = Characters(s);
  if (shown < width) s.append(width - shown, ' ');
  return s;
}

// ---- text lines ----

class TextOutput : public Output {
 public:
  TextOutput(std::ostream& out, bool portPrefix) : out_(out), portPrefix_(portPrefix) {}

  void Line(const std::string& port, const std::string& text, LineKind /*kind*/) override {
    out_ << (portPrefix_ ? WithPort(port, text) : text) << '\n';
    out_.flush();
  }
  void Arrived(const std::string&, const std::string&, bool, int) override {}
  void PhaseChanged(const std::string&, engine::Phase, std::int32_t) override {}
  void Progress(const std::string&, const char*, int) override {}
  void Message(const std::string&, MessageDialogs::Kind, const std::string&) override {}
  void Result(const UnitResult&) override {}
  void Left(const std::string&) override {}
  void Finished(int, int) override {}

 private:
  std::ostream& out_;
  const bool portPrefix_;
};

// ---- JSON lines ----

// `s` as a JSON string: quotes, backslash and the control characters escaped (\n, \t, ... or
// \u00XX), everything else as it is, UTF-8 included; a byte that is no part of well-formed
// UTF-8 becomes U+FFFD, so that every line is valid JSON whatever a text holds.
void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      switch (c) {
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", c);
          out += escape;
        }
      }
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (const std::size_t n = Utf8SequenceLength(s, i); n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
}

// One JSON object, its members in the order they are added, on one line.
class JsonObject {
 public:
  JsonObject& String(const char* key, std::string_view value) {
    Key(key);
    AppendJsonString(text_, value);
    return *this;
  }
  JsonObject& Integer(const char* key, std::int64_t value) {
    Key(key);
    text_ += std::to_string(value);
    return *this;
  }
  // A JSON value written as given (a number, null, a nested object).
  JsonObject& Raw(const char* key, std::string_view value) {
    Key(key);
    text_.append(value);
    return *this;
  }
  std::string Text() const { return text_.empty() ? "{}" : text_ + "}"; }

 private:
  void Key(const char* key) {
    text_ += text_.empty() ? '{' : ',';
    AppendJsonString(text_, key);
    text_ += ':';
  }
  std::string text_;
};

// ISO 8601 in local time to the millisecond, with the zone as a number:
// "2027-01-02T19:04:05.123+00:00".
std::string IsoLocalTime(std::chrono::system_clock::time_point at) {
  const std::int64_t ms =
      std::chrono::floor<std::chrono::milliseconds>(at).time_since_epoch().count();
  const std::int64_t seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const auto milliseconds = static_cast<int>(ms - seconds * 1000);
  const auto when = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&when, &local) == nullptr) return "";
  char date[40] = "";
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long magnitude = offset < 0 ? -offset : offset;
  char text[64];
  std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, milliseconds,
                offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
  return text;
}

// Seconds with three decimals: "83.456", "-0.250".
std::string Seconds3(std::chrono::system_clock::duration duration) {
  const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  const std::int64_t magnitude = ms < 0 ? -ms : ms;
  char text[40];
  std::snprintf(text, sizeof text, "%s%" PRId64 ".%03" PRId64, ms < 0 ? "-" : "", magnitude / 1000,
                magnitude % 1000);
  return text;
}

std::string Hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08" PRIX32, value);
  return text;
}

class JsonOutput : public Output {
 public:
  JsonOutput(std::ostream& out, RunIdentity identity) : out_(out), identity_(std::move(identity)) {}

  void Line(const std::string&, const std::string&, LineKind) override {}

  void Arrived(const std::string& port, const std::string& node, bool updater, int unit) override {
    Write(Begin("arrival", port)
              .String("node", node)
              .String("identity", updater ? "updater" : "run")
              .Integer("unit", unit));
  }
  void PhaseChanged(const std::string& port, engine::Phase phase, std::int32_t ispStep) override {
    Write(Begin("phase", port)
              .String("phase", engine::PhaseName(phase))
              .Integer("step", phase == engine::Phase::Isp ? ispStep : 0));
  }
  void Progress(const std::string& port, const char* what, int percent) override {
    Write(Begin("progress", port).String("what", what).Integer("percent", percent));
  }
  void Message(const std::string& port, MessageDialogs::Kind kind,
               const std::string& text) override {
    Write(Begin("message", port).String("kind", DialogKindName(kind)).String("text", text));
  }
  void Result(const UnitResult& result) override {
    const engine::UpdateOutcome& outcome = result.outcome;
    std::string updater = "null";
    if (outcome.updater) {
      updater = JsonObject()
                    .String("device_id", Hex32(outcome.updater->deviceId))
                    .String("config0", Hex32(outcome.updater->config0))
                    .String("config1", Hex32(outcome.updater->config1))
                    .Text();
    }
    Write(Begin("result", result.port)
              .String("node", result.node)
              .Integer("unit", result.unit)
              .String("outcome", engine::OutcomeName(outcome.kind))
              .String("reason", engine::ReasonName(outcome.reason))
              .String("phase", engine::PhaseName(outcome.phase))
              .Integer("step", outcome.phase == engine::Phase::Isp ? outcome.ispStep : 0)
              .String("message", outcome.text.toStdString())
              .String("why", result.why)
              .String("started", IsoLocalTime(result.started))
              .String("ended", IsoLocalTime(result.ended))
              .Raw("duration_s", Seconds3(result.ended - result.started))
              .String("version", identity_.version)
              .String("mcu_sha256", identity_.mcuSha256)
              .String("dsp_sha256", identity_.dspSha256)
              .Raw("updater", updater));
  }
  void Left(const std::string& port) override { Write(Begin("left", port)); }
  void Finished(int ok, int failed) override {
    Write(Begin("finished", "").Integer("ok", ok).Integer("failed", failed));
  }

 private:
  static JsonObject Begin(const char* event, const std::string& port) {
    JsonObject object;
    object.String("event", event)
        .String("time", IsoLocalTime(std::chrono::system_clock::now()))
        .String("port", port);
    return object;
  }
  void Write(const JsonObject& object) {
    out_ << object.Text() << '\n';
    out_.flush();
  }

  std::ostream& out_;
  const RunIdentity identity_;
};

// ---- the live view ----

// Ports in the order a person reads them: runs of digits by their value ("1-1.2" before
// "1-1.10").
bool PortBefore(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && digit(a[ie])) ++ie;
      while (je < b.size() && digit(b[je])) ++je;
      // Leading zeros aside, the longer run is the larger number.
      std::size_t is = i;
      std::size_t js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      if (ie - is != je - js) return ie - is < je - js;
      const int order = a.compare(is, ie - is, b, js, je - js);
      if (order != 0) return order < 0;
      i = ie;
      j = je;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
}

struct PortOrder {
  bool operator()(const std::string& a, const std::string& b) const { return PortBefore(a, b); }
};

// The widths of a running row's columns after the port: the phase, "mcu [####] 100%", then the
// elapsed time. A finished row's result takes the place of the middle three.
constexpr std::size_t kPhaseWidth = 19;  // "ReturningToFirmware"
constexpr std::size_t kBarCells = 20;    // each cell is 5 %
constexpr std::size_t kMiddleWidth = kPhaseWidth + 2 + 3 + 1 + (kBarCells + 2) + 1 + 4;

class LiveOutput : public Output {
 public:
  LiveOutput(std::ostream& out, int columns,
             std::function<std::chrono::steady_clock::time_point()> now)
      : out_(out),
        width_(static_cast<std::size_t>(columns >= 2 ? columns - 1 : 79)),
        now_(now ? std::move(now) : [] { return std::chrono::steady_clock::now(); }) {}

  void Line(const std::string& port, const std::string& text, LineKind kind) override {
    if (kind == LineKind::Progress) return;  // the row's bar shows it
    scroll_ += WithPort(port, text);
    scroll_ += '\n';
    Draw();
  }

  void Arrived(const std::string& port, const std::string& node, bool /*updater*/,
               int /*unit*/) override {
    Row& row = rows_[port];
    row = Row{};
    row.node = node;
    row.timed = true;
    row.since = now_();
    Draw();
  }
  void PhaseChanged(const std::string& port, engine::Phase phase, std::int32_t ispStep) override {
    Row& row = Take(port);
    row.phase = phase;
    row.step = phase == engine::Phase::Isp ? ispStep : 0;
    if (phase == engine::Phase::DspDownload && row.what != "dsp") {
      row.what = "dsp";
      row.percent = 0;
    }
    Draw();
  }
  void Progress(const std::string& port, const char* what, int percent) override {
    Row& row = Take(port);
    row.what = what;
    row.percent = std::clamp(percent, 0, 100);
    Draw();
  }
  // The message's text scrolls with the lines (Line); the row has nothing to add.
  void Message(const std::string&, MessageDialogs::Kind, const std::string&) override {}
  void Result(const UnitResult& result) override {
    Row& row = Take(result.port);
    row.finished = true;
    if (result.outcome.ok()) {
      row.result = "ok";
      ++ok_;
    } else {
      row.result =
          "failed (" + (result.why.empty() ? std::string("no reason given") : result.why) + ")";
      ++failed_;
    }
    row.elapsed = row.timed ? now_() - row.since : std::chrono::steady_clock::duration{};
    Draw();
  }
  void Left(const std::string& port) override {
    rows_.erase(port);
    Draw();
  }
  void Finished(int ok, int failed) override {
    ok_ = ok;
    failed_ = failed;
    Draw();
  }
  void Tick() override { Draw(); }

 private:
  struct Row {
    std::string node;
    engine::Phase phase = engine::Phase::Idle;
    std::int32_t step = 0;
    std::string what = "mcu";
    int percent = 0;
    bool timed = false;  // the row's clock runs from `since` (the unit's arrival)
    std::chrono::steady_clock::time_point since{};
    bool finished = false;
    std::string result;                             // finished: "ok", "failed (why)"
    std::chrono::steady_clock::duration elapsed{};  // finished: its time, stopped
  };

  // The row of `port`; one that comes without an arrival (a unit refused before it was taken)
  // has no clock.
  Row& Take(const std::string& port) { return rows_[port]; }

  static std::string Elapsed(std::chrono::steady_clock::duration d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    const long long s = seconds < 0 ? 0 : static_cast<long long>(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
  }

  std::string RowText(const std::string& port, const Row& row, std::size_t portWidth) const {
    std::string text = Padded(port.empty() ? "-" : port, portWidth) + "  ";
    std::string middle;
    if (row.finished) {
      middle = row.result;
    } else {
      std::string phase = engine::PhaseName(row.phase);
      if (row.phase == engine::Phase::Isp) phase += " " + std::to_string(row.step);
      const auto filled = static_cast<std::size_t>(row.percent) * kBarCells / 100;
      char percent[8];
      std::snprintf(percent, sizeof percent, "%3d%%", row.percent);
      middle = Padded(phase, kPhaseWidth) + "  " + row.what + " [" + std::string(filled, '#') +
               std::string(kBarCells - filled, '.') + "] " + percent;
    }
    text += Padded(middle, kMiddleWidth);
    if (row.timed) {
      text += "  " + Elapsed(row.finished ? row.elapsed : now_() - row.since);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

  std::vector<std::string> Block() const {
    std::size_t portWidth = 1;
    for (const auto& [port, row] : rows_) portWidth = std::max(portWidth, Characters(port));
    std::vector<std::string> lines;
    for (const auto& [port, row] : rows_) {
      lines.push_back(FirstCharacters(RowText(port, row, portWidth), width_));
    }
    lines.push_back(FirstCharacters(
        "ok " + std::to_string(ok_) + "  failed " + std::to_string(failed_), width_));
    return lines;
  }

  // Writes what scrolled since the last time, and the block if it changed: the block on screen
  // is cleared line by line from below (cursor up, clear line), the new lines go where it was,
  // and the block is written again below them. The cursor stays at the start of the line under
  // the block. Nothing is written when nothing changed.
  void Draw() {
    std::vector<std::string> block = Block();
    if (scroll_.empty() && block == drawn_) return;
    std::string text;
    if (!drawn_.empty()) text += '\r';
    for (std::size_t i = 0; i < drawn_.size(); ++i) text += "\x1b[A\x1b[2K";
    text += scroll_;
    for (const std::string& line : block) {
      text += line;
      text += '\n';
    }
    scroll_.clear();
    drawn_ = std::move(block);
    out_ << text;
    out_.flush();
  }

  std::ostream& out_;
  const std::size_t width_;  // the longest row: one less than the terminal's width
  const std::function<std::chrono::steady_clock::time_point()> now_;
  std::map<std::string, Row, PortOrder> rows_;
  int ok_ = 0;
  int failed_ = 0;
  std::string scroll_;              // lines to write above the block at the next draw
  std::vector<std::string> drawn_;  // the block on screen
};

}  // namespace

std::unique_ptr<Output> MakeTextOutput(std::ostream& out, bool portPrefix) {
  return std::make_unique<TextOutput>(out, portPrefix);
}

std::unique_ptr<Output> MakeJsonOutput(std::ostream& out, const RunIdentity& identity) {
  return std::make_unique<JsonOutput>(out, identity);
}

std::unique_ptr<Output> MakeLiveOutput(std::ostream& out, int columns,
                                       std::function<std::chrono::steady_clock::time_point()> now) {
  return std::make_unique<LiveOutput>(out, columns, std::move(now));
}

const char* DialogKindName(engine::MessageDialogs::Kind kind) {
  switch (kind) {
    case engine::MessageDialogs::Kind::Error:
      return "error";
    case engine::MessageDialogs::Kind::Information:
      return "information";
    case engine::MessageDialogs::Kind::Plain:
      return "message";
  }
  return "message";
}

}  // namespace varnel::app::cli
