/*
 * Turns the demo's arguments into an Options value, prints the help, and decides how a run driven
 * by hand ended. Parsing happens before the QApplication exists, because the headless option
 * changes the environment Qt starts with. The two functions for a manual run work as a pair: main
 * samples the engine's phase when the window is asked to close, then passes that flag, the first
 * error and the count of completed flows on for the final verdict. No state is kept between calls.
 */
#include "app/programs/demo_options.h"

#include <charconv>
#include <optional>
#include <sstream>

#include "app/tfm_isp.h"
#include "sim/sim_device.h"

namespace varnel::app::demo {

namespace {

// The whole text has to be one decimal number from 1 to max. from_chars skips no blanks and takes
// no plus sign, so " 5", "+5" and the empty text fail, and a number too large for int fails
// through ec. *value is written only on success.
bool ParsePositive(std::string_view text, int max, int* value) {
  int parsed = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // The end check refuses trailing characters: "12s" parses as 12 but stops before the "s".
  if (ec != std::errc() || end != text.data() + text.size() || parsed < 1 || parsed > max) {
    return false;
  }
  *value = parsed;
  return true;
}

}  // namespace

const char* ActionName(Action action) {
  switch (action) {
    case Action::Start:
      return "start";
    case Action::Mcu:
      return "mcu";
    case Action::Security:
      return "security";
    case Action::Dsp:
      return "dsp";
  }
  // Reached only by a value outside the enumeration; it gives the same answer as Start.
  return "start";
}

// Stops at the first bad argument, with *error set and *options untouched. When an option is
// repeated the last one wins, except for faults, which add up. --help does not end the parsing, so
// an unknown option after it is still an error.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error) {
  Options parsed;
  for (const std::string& arg : args) {
    const std::string_view a(arg);
    // Gives the text after "name=", or nullopt when the argument is not that option. "--repeat=3"
    // yields "3" and "--repeat=" an empty view, which each branch has to deal with; a bare
    // "--repeat" matches nothing and ends as an unknown option. The view points into arg, so
    // whatever is kept must be copied.
    const auto value = [&a](std::string_view name) -> std::optional<std::string_view> {
      if (a.size() > name.size() && a.substr(0, name.size()) == name && a[name.size()] == '=') {
        return a.substr(name.size() + 1);
      }
      return std::nullopt;
    };
    if (a == "--help" || a == "-h") {
      parsed.help = true;
    } else if (a == "--headless") {
      parsed.headless = true;
    } else if (a == "--update-mode") {
      parsed.updateMode = true;
    } else if (a == "--zero-latency") {
      parsed.zeroLatency = true;
    } else if (a == "--hid-log") {
      parsed.hidLog = true;
    } else if (a == "--diagnostics") {
      parsed.diagnostics = true;
    } else if (auto v = value("--action")) {
      if (*v == "start") {
        parsed.action = Action::Start;
      } else if (*v == "mcu") {
        parsed.action = Action::Mcu;
      } else if (*v == "security") {
        parsed.action = Action::Security;
      } else if (*v == "dsp") {
        parsed.action = Action::Dsp;
      } else {
        *error = "--action takes start, mcu, security or dsp, not '" + std::string(*v) + "'";
        return false;
      }
      // Kept apart from the action itself, since naming even the default makes a windowed run
      // press the button by itself.
      parsed.actionGiven = true;
    } else if (auto f = value("--fault")) {
      if (f->empty()) {
        *error = "--fault needs NAME or NAME:ARG";
        return false;
      }
      // The name is not checked here: main hands it to the simulated device, which may refuse it,
      // and that also exits with 2.
      parsed.faults.emplace_back(*f);
    } else if (auto shot = value("--screenshot")) {
      // An empty name must not get through, because main reads an empty screenshot as "none asked
      // for".
      if (shot->empty()) {
        *error = "--screenshot needs a file name";
        return false;
      }
      parsed.screenshot = std::string(*shot);
    } else if (auto r = value("--repeat")) {
      if (!ParsePositive(*r, 1000, &parsed.repeat)) {
        *error = "--repeat takes a whole number from 1 to 1000";
        return false;
      }
    } else if (auto t = value("--timeout")) {
      // Runner multiplies this by 1000 for its timer; the upper limit gives 86,400,000 ms, which
      // still fits a 32-bit int.
      if (!ParsePositive(*t, 86400, &parsed.timeoutSeconds)) {
        *error = "--timeout takes a whole number of seconds from 1 to 86400";
        return false;
      }
    } else {
      *error = "unknown option '" + arg + "' (see --help)";
      return false;
    }
  }
  *options = parsed;
  return true;
}

// Any phase but Idle counts. The answer holds only for the moment of the call.
bool UpdateUnderWay(const TfmIsp& window) {
  const engine::UpdateEngine& e = *window.engine;
  return e.CurrentPhase() != engine::Phase::Idle;
}

// An empty result means the run was ok. The order is the precedence: an error outranks an early
// close, and both outrank flows that did complete, so two good updates and one error still fail.
std::string ManualRunFailure(const std::optional<std::string>& firstError, bool closedDuringUpdate,
                             int flowsEnded) {
  // Tests for presence, not for text: an error with an empty message is still a failure.
  if (firstError) {
    return "error dialog \"" + *firstError + "\"";
  }
  if (closedDuringUpdate) {
    return "the window was closed before the update ended";
  }
  if (flowsEnded == 0) {
    return "no update was run to its end";
  }
  return {};
}

std::string HelpText() {
  std::ostringstream out;
  // The options, defaults and exit codes are literal text, not read from Options, so a change to
  // the parsing has to be repeated here.
  out << "Usage: varnel-update-demo [OPTION]...\n"
         "The varnel-update window on a virtual HID bus with a simulated Varnel device plugged in\n"
         "(run mode unless --update-mode). Nothing touches real hardware.\n"
         "\n"
         "Options:\n"
         "  --headless            no display: offscreen window; presses the action's button once\n"
         "                        the device has been detected, answers every dialog with OK and\n"
         "                        exits with the result (0 ok, 1 failed, 2 bad command line)\n"
         "  --action=ACTION       the button to press first: start (\"Start Program \", default\n"
         "                        when headless), mcu (\"Mcu Prog\"), security (\"Security\"),\n"
         "                        dsp (\"Dsp Prog\"). In a window without --action you press the\n"
         "                        buttons yourself\n"
         "  --update-mode         the device starts in its resident updater\n"
         "  --fault=NAME[:ARG]    switch on a fault of the simulated device (repeatable)\n"
         "  --zero-latency        the simulated device answers without processing time\n"
         "  --repeat=N            N updates in a row, each verified and ending in its own result\n"
         "                        line (default 1); after a failed update the device is\n"
         "                        unplugged and plugged in again, its faults switched off, and\n"
         "                        the next update starts once the window offers it. The exit\n"
         "                        status is that of the last update\n"
         "  --timeout=SECONDS     limit for each update (default 180)\n"
         "  --hid-log             also print every HID log line (W ... written, R ... read)\n"
         "  --diagnostics         open both diagnostic windows (HID data, program data)\n"
         "  --screenshot=FILE     save the main window as a PNG image once the device has been\n"
         "                        detected, then exit (no button is pressed)\n"
         "  --help                this text\n"
         "\n"
         "An update has ended well when \" Program OK !! \" was shown (start, mcu, security) or\n"
         "the last DSP chunk was acknowledged (dsp), and what the device then holds equals the\n"
         "built-in images: the MCU flash (start, mcu) and the DSP program (every action).\n"
         "In a window without --action, the result is ok when an update (or a DSP download)\n"
         "was run to its end, no error dialog was shown and none was still running when the\n"
         "window was closed.\n"
         "\n"
         "Transcript (standard output), one line per event, each starting with the milliseconds\n"
         "since start with three decimals and a blank:\n"
         "  panel1: TEXT                              every change of status panel 1\n"
         "  dialog KIND: \"TEXT\"                       every message dialog; KIND is plain,\n"
         "                                            information or error\n"
         "  progress: mcu P%                          P = 10, 20 ... 100 as the MCU image is sent\n"
         "  progress: dsp P%                          the same for the DSP download\n"
         "  W 00  ... / R 00  ...                     with --hid-log: the HID log lines\n"
         "  device: mcu flash verified (N bytes)      or: device: mcu flash MISMATCH at OFFSET\n"
         "  device: dsp program verified (N bytes)    or: device: dsp program MISMATCH at OFFSET\n"
         "  device: unplugged / device: plugged in    --repeat: the replug after a failed update\n"
         "  result: ok                                or: result: failed (REASON); one per update\n"
         "OFFSET is the decimal byte offset into the image.\n"
         "\n"
         "Faults of the simulated device:\n";
  // The fault list comes from the simulated device itself, so a fault added there shows up here.
  for (const sim::FaultInfo& fault : sim::SimDevice::FaultList()) {
    std::string name(fault.name);
    if (!fault.arg.empty()) {
      name += ":" + std::string(fault.arg);
    }
    out << "  " << name;
    // Help texts start at column 28: two blanks, then the name padded to 26. A 10-character name
    // gets 16 blanks; one of 26 or more would leave no gap, so its help goes on the next line,
    // indented by 28.
    if (name.size() < 26) {
      out << std::string(26 - name.size(), ' ');
    } else {
      out << "\n" << std::string(28, ' ');
    }
    out << fault.help << "\n";
  }
  return out.str();
}

}  // namespace varnel::app::demo
