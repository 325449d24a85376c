// What the command line's --update shows, in three forms: the text lines it has always printed
// (on a pipe, a file, the journal), a live view redrawn in place (on a terminal), and JSON lines
// for a station's software (--json). The update runner and the station tell an Output both:
// every text line as it would print it, and the events behind them; each form takes what it
// shows and leaves the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "engine/message_dialogs.h"
#include "engine/update_engine.h"

namespace varnel::app::cli {

// What the run is: the tool's version and the identity of its payloads (as --version prints
// them: the first 12 hex digits of each SHA-256).
struct RunIdentity {
  std::string version;
  std::string mcuSha256;
  std::string dspSha256;
};

// How the command line names a dialog's kind, in its lines and its JSON: "message" (a plain
// one), "information", "error".
const char* DialogKindName(engine::MessageDialogs::Kind kind);

// A unit's update as it ended.
struct UnitResult {
  std::string port;  // the USB port ("1-1.2"); may be empty where the bus has none
  std::string node;  // the node it was first held at ("/dev/hidraw3")
  int unit = 0;      // its number in this run: 1, 2, ... (0: never taken, e.g. refused access)
  engine::UpdateOutcome outcome;
  // The text the result line gives in parentheses for a failure ("Program Data Error !!",
  // "the update did not end within 600 s; aborted", "permission denied"); empty when ok.
  std::string why;
  std::chrono::system_clock::time_point started;
  std::chrono::system_clock::time_point ended;
};

enum class LineKind {
  Plain,     // any other line
  Progress,  // "progress: mcu 10%": the live view shows a bar instead
  Result,    // "result: ...": the live view keeps it on the unit's row too
};

class Output {
 public:
  virtual ~Output() = default;

  // A text line exactly as the command line prints it; `port` is the unit's port, empty for a
  // line of the run as a whole ("waiting for a Varnel device (Ctrl+C to stop)").
  virtual void Line(const std::string& port, const std::string& text, LineKind kind) = 0;

  // ---- events ----
  // A unit was taken on `port` (its update is about to start).
  virtual void Arrived(const std::string& port, const std::string& node, bool updater,
                       int unit) = 0;
  // The update's phase changed (engine::PhaseName), with the ISP step in Phase::Isp.
  virtual void PhaseChanged(const std::string& port, engine::Phase phase,
                            std::int32_t ispStep) = 0;
  // At each tenth of the MCU image ("mcu") and of the DSP download ("dsp"): 10, 20, ... 100.
  virtual void Progress(const std::string& port, const char* what, int percent) = 0;
  // A message the window would show in a dialog.
  virtual void Message(const std::string& port, engine::MessageDialogs::Kind kind,
                       const std::string& text) = 0;
  virtual void Result(const UnitResult& result) = 0;
  // The unit on `port` has left (unplugged): its row may go.
  virtual void Left(const std::string& port) = 0;
  // The run ends: so many units ended ok and not ok (a --wait run; a single --update too).
  virtual void Finished(int ok, int failed) = 0;
  // About once a second while units run: a live view redraws their elapsed times.
  virtual void Tick() {}
};

// The text lines, each as it comes (and flushed). With `portPrefix` (several units can run at
// once), a line of a unit starts with its port: "1-1.2: progress: mcu 10%", and so does each
// further line of a text of several (a message's indented lines); a line of the run as a whole
// does not. Without it the lines are exactly the texts given. Events are not shown.
std::unique_ptr<Output> MakeTextOutput(std::ostream& out, bool portPrefix);

// One JSON object per line for each event (not the text lines), compact and flushed, its
// members always in the order of the schema: "event", "time", "port", then the event's own.
// `identity` goes into results. The schema is in docs/usage.md ("JSON output"); the tests hold
// every event to it. Texts are kept exactly (their spacing too), escaped as JSON requires; a
// byte that is no part of well-formed UTF-8 becomes U+FFFD.
std::unique_ptr<Output> MakeJsonOutput(std::ostream& out, const RunIdentity& identity);

// A terminal: the text lines scroll (but for the progress lines), a unit's with its port in
// front ("1-1.2: device 1: ..."), and below them a block of one row per unit on a port (in the
// ports' order, "1-1.2" before "1-1.10") redrawn in place: port, phase ("Isp 5" with the ISP
// step), what is being sent ("mcu" or "dsp") with a bar of its tenths and its percent (the
// percent of the MCU image, then of the DSP download: the data phase, not the whole update),
// the time since the unit arrived (m:ss). A finished row shows "ok" or "failed (why)" and the
// time it took until the unit leaves. The last line counts the units that ended ok and not ok:
// "ok 3  failed 1". The block is redrawn when what it shows changes (an event, a line, or a
// Tick that moves an elapsed time on), with two escapes only: cursor up and clear line. Each of
// its lines is cut to one less than `columns` (the terminal's width; 80 when less than 2 is
// given), so none wraps. `now` is read for the elapsed times (tests pass a clock of their own).
std::unique_ptr<Output> MakeLiveOutput(
    std::ostream& out, int columns,
    std::function<std::chrono::steady_clock::time_point()> now = {});

}  // namespace varnel::app::cli
