/*
 * Turns the command line of varnel-update into one command and runs it without a window: help,
 * version, device list or firmware update. Parsing produces an Options value, RunCommand builds
 * the bus, transcript and output it asks for, and RunUpdate joins them to an update engine, a
 * private event loop and an UpdateRunner. The runner is a state machine on that loop, moved by
 * engine signals, timers and interrupts. A unit passes from waiting to updating and, with --wait,
 * to waiting for its departure and back again. The exit code is settled in the runner's Finish,
 * which ends the loop with it; a parallel run is handed to RunStation instead.
 */
#include "app/programs/cli.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include "engine/message_dialogs.h"
#include "engine/transcript.h"
#include "engine/update_engine.h"
#include "engine/limits.h"
#include "app/programs/cli_common.h"
#include "app/programs/station.h"
#include "app/programs/update_follower.h"
#include "hid/hid_bus.h"
#include "hid/hid_controller.h"
#include "hid/hidapi_bus.h"
#include "protocol/device.h"

#ifndef VARNEL_VERSION
// Used where the build defines no version; the text reaches --version, the transcript headers and
// the run identity.
#define VARNEL_VERSION "unknown"
#endif

namespace varnel::app::cli {

namespace {

using device::kVendorId;
using engine::FileTranscript;
using engine::MessageDialogs;

// Any id other than the updater's is called run mode, so the caller has to filter with IsVarnel
// first, as RunList does.
const char* Identity(std::uint16_t productId) {
  return productId == device::kUpdaterProductId ? "updater" : "run mode";
}

}  // namespace

// ---- arguments ----

bool ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error) {
  // Filled in a local copy that reaches *options only on success, so a false return leaves the
  // caller's options as they were. The loop only collects words and the combinations are checked
  // after it, which makes the order of options irrelevant: `--wait --update` means the same as
  // `--update --wait`.
  Options parsed;
  bool help = false;
  bool wait = false;
  std::vector<std::string> commands;
  // Options that take a value: --log FILE, --log-dir DIR, --port PORT (also as --name=VALUE).
  struct Valued {
    // Matched as a whole word and, with "=" added, as a prefix.
    const char* name;
    const char* what;  // for the message when the value is missing
  };
  // A new entry here also needs its own branch where the value is stored below, because the last
  // branch there takes every other name for --port.
  static constexpr Valued kValued[] = {
      {"--log", "a file name"}, {"--log-dir", "a folder"}, {"--port", "a USB port (e.g. 1-1.2)"}};
  // Options that take none, and what each needs beside it.
  bool parallel = false;
  bool json = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    const Valued* valued = nullptr;
    std::string value;
    bool inlineValue = false;
    for (const Valued& v : kValued) {
      // The "=" belongs to the prefix that is compared, so `--log-dir=x` does not match "--log=".
      // For `--port=1-1.2` the name has 6 characters and the value starts at index 7: "1-1.2".
      const std::string name = v.name;
      if (arg == name) {
        valued = &v;
      } else if (arg.rfind(name + "=", 0) == 0) {
        valued = &v;
        value = arg.substr(name.size() + 1);
        inlineValue = true;
      }
    }
    if (valued != nullptr) {
      if (!inlineValue) {
        // The next word is the value, unless it is an option (`--log --wait` forgot the file).
        if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1][0] == '-') {
          *error = std::string(valued->name) + " needs " + valued->what;
          return false;
        }
        // Moving the index on consumes the value, so the loop does not read it again as an
        // argument. A value that starts with '-' can only be given in the inline form, such as
        // `--log=-x`.
        value = args[++i];
      }
      // Only the inline form gets here with nothing after the sign (`--log=`); an empty next word
      // was turned down above. Later checks rely on this, because they take an empty path to mean
      // that the option was not given.
      if (value.empty()) {
        *error = std::string(valued->name) + " needs " + valued->what;
        return false;
      }
      // A repeated --log or --log-dir replaces the earlier value, while --port collects its values
      // in the order given and keeps each port once.
      const std::string name = valued->name;
      if (name == "--log") {
        parsed.logPath = value;
      } else if (name == "--log-dir") {
        parsed.logDir = value;
      } else if (std::find(parsed.ports.begin(), parsed.ports.end(), value) ==
                 parsed.ports.end()) {
        parsed.ports.push_back(value);
      }
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version" || arg == "--list" || arg == "--update") {
      // Repeating the same command is accepted and counts once, so the list grows past one entry
      // only when different commands are mixed.
      if (std::find(commands.begin(), commands.end(), arg) == commands.end()) {
        commands.push_back(arg);
      }
    } else if (arg == "--wait") {
      wait = true;
    } else if (arg == "--parallel") {
      parallel = true;
    } else if (arg == "--json") {
      json = true;
    } else if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      // A word with a value attached to an option outside the table: a known option gets a message
      // that says so (`--wait=1` gives "option '--wait' takes no value"), and the rest are
      // reported by name without the value.
      const std::string name = arg.substr(0, arg.find('='));
      if (name == "--help" || name == "--version" || name == "--list" || name == "--update" ||
          name == "--wait" || name == "--parallel" || name == "--json") {
        *error = "option '" + name + "' takes no value";
      } else {
        *error = "unknown option '" + name + "'";
      }
      return false;
    } else if (!arg.empty() && arg[0] == '-') {
      *error = "unknown option '" + arg + "'";
      return false;
    } else {
      *error = "unexpected argument '" + arg + "'";
      // An empty word ends here too, since the branch above needs a first character to look at.
      return false;
    }
  }
  // Help wins over the combination checks below but not over errors met in the loop: `--help
  // --list --update` shows the help, `--help --bogus` fails.
  if (help) {
    parsed.command = Command::Help;
    *options = parsed;
    return true;
  }
  // The first two distinct commands are named, in the order they were typed; a third is not
  // mentioned.
  if (commands.size() > 1) {
    *error = "use one of " + commands[0] + " and " + commands[1] + ", not both";
    return false;
  }
  const bool update = !commands.empty() && commands[0] == "--update";
  const bool list = !commands.empty() && commands[0] == "--list";
  if (wait && !update) {
    *error = "--wait goes with --update";
    return false;
  }
  // `--parallel --wait` without --update has already failed on the --wait check, so this message
  // is for --parallel with one or both of the others absent and --wait not standing alone.
  if (parallel && !(update && wait)) {
    *error = "--parallel goes with --update --wait";
    return false;
  }
  if (json && !update) {
    *error = "--json goes with --update";
    return false;
  }
  if (!parsed.logPath.empty() && !update) {
    *error = "--log goes with --update";
    return false;
  }
  if (!parsed.logDir.empty() && !update) {
    *error = "--log-dir goes with --update";
    return false;
  }
  if (!parsed.logPath.empty() && !parsed.logDir.empty()) {
    *error = "use one of --log and --log-dir, not both";
    return false;
  }
  if (!parsed.logPath.empty() && parallel) {
    *error = "--parallel keeps a transcript per unit: use --log-dir";
    return false;
  }
  if (!parsed.ports.empty() && !update && !list) {
    *error = "--port goes with --update or --list";
    return false;
  }
  // With no command the options that depend on one were refused above, so what is left is a plain
  // start that opens the window.
  if (commands.empty()) {
    parsed.command = Command::Window;
  } else if (commands[0] == "--version") {
    parsed.command = Command::Version;
  } else if (list) {
    parsed.command = Command::List;
  } else {
    parsed.command = Command::Update;
    // These three are copied for an update only; with another command the checks above have
    // already refused them.
    parsed.wait = wait;
    parsed.parallel = parallel;
    parsed.json = json;
  }
  if (parsed.command != Command::Update) {
    parsed.logPath.clear();
    parsed.logDir.clear();
  }
  *options = parsed;
  return true;
}

// The exit status section describes what RunList, UpdateRunner and RunCommand return, so a change
// to one of those paths has to be made here as well.
std::string HelpText() {
  return "Usage: varnel-update [OPTION]\n"
         "Updates the firmware of a Varnel USB audio signal processor: the MCU firmware, then\n"
         "the DSP program. Without an option it opens its window.\n"
         "\n"
         "Options:\n"
         "  --update         update the Varnel device attached (looked for during 3 s),\n"
         "                   without a window: the same steps as Start Program, with progress\n"
         "                   lines and the text of every message on standard output\n"
         "  --update --wait  for a production line: wait for a device, update it, print a\n"
         "                   result line, wait for it to be unplugged, then the next one, until\n"
         "                   interrupted (Ctrl+C, SIGTERM, or SIGHUP when the terminal closes).\n"
         "                   A unit that fails, hangs, may not be opened or is in use gets its\n"
         "                   result line and the next one is waited for; only a refusal of the\n"
         "                   built-in payloads or firmware image ends the run early.\n"
         "                   An interrupt during an update lets that update finish, then\n"
         "                   stops; a second one aborts it\n"
         "  --port PORT      with --update, --wait and --list: use only the Varnel devices on\n"
         "                   the USB port PORT (as --list prints it: 1-1.2); repeatable. A device\n"
         "                   on any other port is not seen, opened or written to\n"
         "  --parallel       with --update --wait: update every unit that appears at once, each\n"
         "                   on its own port, each with its own result line; a port takes its\n"
         "                   next unit once the finished one has left. A first interrupt takes\n"
         "                   no new unit and lets the updates under way finish; a second aborts\n"
         "                   them. Ends with 0 when every unit ended ok, 1 when any did not\n"
         "  --json           with --update: one JSON object per line for each event (arrival,\n"
         "                   phase, progress, message, result, left, finished) instead of the\n"
         "                   text lines; the schema is in the manual page\n"
         "  --log FILE       with --update: append a transcript of every update to FILE: each\n"
         "                   report written (when the write returned, or that it failed), each\n"
         "                   report received (when it came, and whether it was taken or dropped),\n"
         "                   and every line printed, each with its time in seconds\n"
         "  --log-dir DIR    with --update: one transcript per unit in DIR, as --log writes it,\n"
         "                   named by its port and start time (varnel-update_PORT_TIME.log)\n"
         "  --list           list the Varnel devices attached: node, USB port, identity (run\n"
         "                   mode or updater), vendor:product\n"
         "  --version        the version and the identity of the built-in payloads\n"
         "  -h, --help       this text\n"
         "\n"
         "Keep the device plugged in until the result line. A device left in its updater by a\n"
         "failed update is updated again by another run.\n"
         "\n"
         "Exit status:\n"
         "  0  the update ended with \" Program OK !! \" (with --wait, also with --parallel:\n"
         "     every unit's update did; --list: at least one device listed; --help,\n"
         "     --version)\n"
         "  1  an update failed (its message is printed): a step failed, the built-in\n"
         "     firmware image does not load, or the update was aborted (a second\n"
         "     interrupt, or it did not end within 10 minutes); a Varnel device is\n"
         "     attached but cannot be opened for another reason than those of 4 and 6\n"
         "     (the result line names the device and the error); --update interrupted\n"
         "     before it updated a device; with --wait, also with --parallel: any unit\n"
         "     failed\n"
         "  2  bad command line, or the --log file cannot be written\n"
         "  3  no Varnel device attached\n"
         "  4  a Varnel device is attached but may not be opened (permission denied: install\n"
         "     the udev rule 70-varnel-update.rules)\n"
         "  5  the built-in payloads are refused: this build carries the synthetic test\n"
         "     payloads and cannot program a device\n"
         "  6  the Varnel device found is in use by another program (another window or\n"
         "     --update run of varnel-update holds it), or its USB port is locked by\n"
         "     another program updating it; nothing was sent to it\n"
         "--update --wait ends with 0, 1 or 5: it waits for a device rather than ending\n"
         "with 3, and a unit that may not be opened or is in use gets its result line\n"
         "(not 4 or 6) while the run goes on; a unit another program is updating is left\n"
         "to it. With --parallel: 0 when every unit ended ok, 1 when any did not.\n";
}

// ---- --version ----

namespace {

// What HashPayloads finds out about the built-in payloads, for VersionText and IdentityOf. The MCU
// hash is filled in even when the image does not load whole; mcuLoads tells the two cases apart.
struct PayloadHashes {
  std::string mcu;  // the first 12 hex digits of the SHA-256
  std::string dsp;
  // The number of image bytes that were hashed, at most the size of the load buffer.
  std::size_t mcuLength = 0;
  bool mcuLoads = false;
};

// The MCU hash is taken over the binary image that the hex lines load to, not over their text. The
// buffer starts zeroed, so bytes the loader leaves unwritten hash the same on every run.
PayloadHashes HashPayloads(const images::ImageTables& tables) {
  std::vector<std::uint8_t> buffer(images::kImageBufferSize);
  const images::HexLoadResult loaded =
      images::LoadHexImage(tables.mcuHexLines, buffer.data(), buffer.size(), images::kMcuMaxBytes);
  PayloadHashes hashes;
  hashes.mcuLoads = loaded.outcome == images::HexLoadOutcome::Ok;
  // Clamped to the range from 0 to the buffer size before it becomes the length of the view below,
  // so the hash cannot read past the buffer. A length of zero or less hashes an empty input.
  hashes.mcuLength =
      std::min<std::size_t>(loaded.imageLength > 0 ? static_cast<std::size_t>(loaded.imageLength) : 0,
                            buffer.size());
  hashes.mcu = QCryptographicHash::hash(QByteArrayView(buffer.data(),
                                                       static_cast<qsizetype>(hashes.mcuLength)),
                                        QCryptographicHash::Sha256)
                   .toHex()
                   .left(12)
                   .toStdString();
  QByteArray dspBytes;
  dspBytes.reserve(static_cast<qsizetype>(tables.dspProgramWords.size() * 4));
  for (const std::uint32_t word : tables.dspProgramWords) {
    // Each word is written with its highest byte first, whatever the byte order of the host:
    // 0x12345678 becomes 12 34 56 78. Another order would change the hash for the same program.
    for (int shift = 24; shift >= 0; shift -= 8) {
      dspBytes.append(static_cast<char>((word >> shift) & 0xFF));
    }
  }
  hashes.dsp = QCryptographicHash::hash(dspBytes, QCryptographicHash::Sha256)
                   .toHex()
                   .left(12)
                   .toStdString();
  return hashes;
}

}  // namespace

// The version and short hashes that RunCommand puts into the setup and hands to the JSON output.
// It loads and hashes the payloads on each call, so it is worth calling once per run.
RunIdentity IdentityOf(const images::ImageTables& tables) {
  const PayloadHashes hashes = HashPayloads(tables);
  return RunIdentity{VARNEL_VERSION, hashes.mcu, hashes.dsp};
}

// Builds the whole --version text, one line each for the program, the MCU firmware, the DSP
// program and the kind of payloads.
std::string VersionText(const images::ImageTables& tables) {
  const PayloadHashes hashes = HashPayloads(tables);
  std::ostringstream out;
  out << "varnel-update " << VARNEL_VERSION << "\n"
      << "MCU firmware: sha256 " << hashes.mcu << " (" << hashes.mcuLength << " bytes)";
  // The hash and length above then cover only what the loader reported as loaded, which the added
  // words make plain.
  if (!hashes.mcuLoads) {
    out << ", does not load whole";
  }
  out << "\n"
      << "DSP program:  sha256 " << hashes.dsp << " (" << tables.dspProgramWords.size()
      << " words)\n";
  if (tables.synthetic) {
    out << "Payloads: synthetic test payloads (this build cannot update a device)\n";
  } else {
    out << "Payloads: vendor payloads\n";
  }
  return out.str();
}

// ---- --list ----

int RunList(hid::HidBus& bus, std::ostream& out, std::ostream& err,
            const std::vector<std::string>& ports) {
  std::vector<hid::HidDeviceInfo> devices;
  // An empty port list means no filter; otherwise the port must equal one of those given,
  // character for character.
  for (const hid::HidDeviceInfo& info : bus.Enumerate()) {
    if (device::IsVarnel(info.vendorId, info.productId) &&
        (ports.empty() || std::find(ports.begin(), ports.end(), info.port) != ports.end())) {
      devices.push_back(info);
    }
  }
  // The sort gives a steady order between runs, and the removal below depends on it: std::unique
  // drops only neighbours, so two entries for one node have to stand side by side first.
  std::sort(devices.begin(), devices.end(),
            [](const hid::HidDeviceInfo& a, const hid::HidDeviceInfo& b) { return a.path < b.path; });
  devices.erase(std::unique(devices.begin(), devices.end(),
                            [](const hid::HidDeviceInfo& a, const hid::HidDeviceInfo& b) {
                              return a.path == b.path;
                            }),
                devices.end());
  if (devices.empty()) {
    // Goes to the error stream, so a script that reads the list gets no output along with the exit
    // code.
    err << (ports.empty() ? "varnel-update: no Varnel device attached\n"
                          : "varnel-update: no Varnel device attached on those ports\n");
    return kExitNoDevice;
  }
  for (const hid::HidDeviceInfo& info : devices) {
    // Two 16-bit ids take 4 + 1 + 4 characters and the closing null, 10 of the 16 bytes; short ids
    // are padded with zeros to keep the width.
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", info.vendorId, info.productId);
    // The "-" keeps four columns on the line when the port is not known, for readers that split it
    // on spaces.
    out << info.path << "  " << (info.port.empty() ? std::string("-") : info.port) << "  "
        << Identity(info.productId) << "  " << ids << "\n";
  }
  out.flush();
  return kExitOk;
}

// ---- --update ----

namespace {

// Runs one unit after another on a single engine. Its handlers run on the event loop's thread, so
// the fields need no lock, but state_ must be right before anything is printed or the engine is
// called, because both depend on it.
class UpdateRunner : public QObject {
 public:
  // Only wires things up; nothing starts until Begin is called. The connections have this object
  // as their context, so Qt drops them when it is destroyed.
  UpdateRunner(const UpdateSetup& setup, Output& output, engine::UpdateEngine& engine,
               StopSignals& stopSignals, QEventLoop& loop, UnitTranscripts* unitTranscripts)
      : setup_(setup),
        output_(output),
        engine_(engine),
        signals_(stopSignals),
        loop_(loop),
        unitTranscripts_(unitTranscripts),
        follower_(engine, &engine::Offers::start,
                  UpdateFollower::Callbacks{
                      [this] { AboutToPress(); },
                      [this] { engine_.StartUpdate(); },  // as the user presses Start Program
                      [this](const char* what, int percent) {
                        // Progress goes out as a printed line, which the transcripts and onLine
                        // also receive, and separately as an event that carries the plain number.
                        Print(std::string("progress: ") + what + " " + std::to_string(percent) +
                                  "%",
                              LineKind::Progress);
                        output_.Progress(port_, what, percent);
                      },
                      [this](const engine::UpdateOutcome& outcome) { EndUpdate(outcome); }}) {
    // One timer serves two waits, the search for a device and the length of an update;
    // LimitReached tells them apart by state_.
    limit_.setSingleShot(true);
    connect(&limit_, &QTimer::timeout, this, [this] { LimitReached(); });
    away_.setSingleShot(true);
    connect(&away_, &QTimer::timeout, this, [this] { AwayLongEnough(); });
    // Runs only between AboutToPress and the end of that update, once a second.
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] { output_.Tick(); });
    connect(&engine_, &engine::UpdateEngine::deviceOpenFailed, this,
            [this](const hid::HidDeviceInfo& info, int error) { OpenFailed(info, error); });
    connect(&engine_, &engine::UpdateEngine::unitBusy, this,
            [this](const engine::DeviceIdentity& unit) { UnitBusy(unit); });
    connect(&engine_, &engine::UpdateEngine::phaseChanged, this,
            [this](const engine::UpdateState& update) {
              // Phase changes outside an update, and the return to idle at its end, are not passed
              // on; the result event reports the end.
              if (state_ == State::Updating && update.phase != engine::Phase::Idle) {
                output_.PhaseChanged(port_, update.phase, update.ispStep);
              }
            });
    // The unit's departure, as the engine sees the bus.
    connect(&engine_, &engine::UpdateEngine::devicesChanged, this, [this] { CheckLeft(); });
    // Both signals lead to the same check, which looks at the devices present rather than at the
    // signal, so being called twice for one departure does no harm: the first call has already
    // left WaitLeave.
    connect(&engine_, &engine::UpdateEngine::deviceLeft, this,
            [this](const engine::DeviceIdentity&) { CheckLeft(); });

    // A negative descriptor means there is nothing to watch; notifier_ then stays empty and this
    // runner hears of no interrupts.
    if (signals_.ReadFd() >= 0) {
      notifier_ = std::make_unique<QSocketNotifier>(signals_.ReadFd(), QSocketNotifier::Read);
      connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { SignalCame(); });
    }
  }

  void Begin() {
    if (engine_.ProgrammingRefused()) {
      // The engine refuses the command before it looks at any device: its message, then the
      // result. No unit can change that.
      state_ = State::Refusing;
      // Filled while StartUpdate() runs, through the temporary connection below. The lambda refers
      // to this local variable, so the connection has to be cut before Begin returns.
      std::optional<engine::UpdateOutcome> refusal;
      const QMetaObject::Connection once =
          connect(&engine_, &engine::UpdateEngine::updateEnded, this,
                  [&refusal](const engine::UpdateOutcome& outcome) { refusal = outcome; });
      engine_.StartUpdate();
      disconnect(once);
      Print("result: failed (the built-in payloads are refused; nothing was sent to a device)",
            LineKind::Result);
      if (refusal) {
        ReportResult(*refusal, std::string());
      }
      ++failedCount_;
      // The code for refused payloads needs an outcome that says so; another reason, or no outcome
      // during the call, counts as a plain failure.
      Finish(refusal && refusal->reason == engine::EndReason::Refused ? kExitRefused : kExitFailed);
      return;
    }
    WaitForDevice();
  }

  // Sends one line to the output and to whichever of the transcripts and the callback are set.
  // While waiting for a device the line carries no port, because port_ still holds that of the
  // previous unit.
  void Print(const std::string& line, LineKind kind = LineKind::Plain) {
    output_.Line(state_ == State::WaitDevice ? std::string() : port_, line, kind);
    if (setup_.transcript != nullptr) {
      setup_.transcript->Add(line);
    }
    if (unitTranscripts_ != nullptr) {
      unitTranscripts_->Add(line);
    }
    if (setup_.onLine) {
      setup_.onLine(line);
    }
  }

  // A dialog of the engine: its line, and the message for the outputs that show events.
  void Dialog(engine::MessageDialogs::Kind kind, const QString& text) {
    Print(DialogLine(kind, text));
    output_.Message(state_ == State::WaitDevice ? std::string() : port_, kind, text.toStdString());
  }

 private:
  // A single update goes WaitDevice, Updating, Done. With --wait it goes on from Updating to
  // WaitLeave and back to WaitDevice. Refusing is entered only from Begin, and Done is final: the
  // handlers check the state and do nothing once it is reached.
  enum class State { WaitDevice, Refusing, Updating, WaitLeave, Done };

  void WaitForDevice() {
    state_ = State::WaitDevice;
    if (stopRequested_) {
      Finish(Summary());
      return;
    }
    // Open errors belong to one search, so those of an earlier one must not decide how this one
    // ends.
    openErrors_.clear();
    if (setup_.wait) {
      Print("waiting for a Varnel device (Ctrl+C to stop)");
    } else {
      // Only a run without --wait gives up when no device comes; with --wait the search has no
      // time limit.
      limit_.start(setup_.noDeviceMs);
    }
    follower_.Arm();  // presses Start Program once a device is held and it is offered
  }

  // Called by the follower just before it starts the update. The port and the state are set before
  // the first line is printed, so that line is attributed to this unit and not left without a
  // port.
  void AboutToPress() {
    limit_.stop();
    ++deviceNo_;
    const std::optional<engine::DeviceIdentity> held = engine_.HeldDevice();
    // With no held device both stay empty, and ReportResult falls back on the node and port in the
    // engine's outcome.
    devicePath_ = held ? held->path : std::string();
    port_ = held ? held->port : std::string();
    started_ = std::chrono::system_clock::now();
    state_ = State::Updating;
    // The unit's transcript is begun before the device line below, so that line is written to it.
    // If it cannot be begun, that costs only a message and the update goes on.
    if (unitTranscripts_ != nullptr) {
      std::string error;
      if (!unitTranscripts_->BeginUnit(port_, started_, &error)) {
        Print("cannot write the unit's transcript " + error);
      }
    }
    Print("device " + std::to_string(deviceNo_) + ": " + devicePath_ + " (" +
          (held && held->updater ? "updater" : "run mode") + ")");
    output_.Arrived(port_, devicePath_, held && held->updater, deviceNo_);
    // After an aborted unit a --wait run goes on, and the old reason would otherwise be attached
    // to the next unit.
    abortWhy_.clear();
    // The same timer that limited the search now measures the update, starting afresh.
    limit_.start(setup_.updateLimitMs);
    tick_.start();
  }

  // A Varnel device could not be opened, while no unit is being updated here.
  void OpenFailed(const hid::HidDeviceInfo& info, int error) {
    if (state_ != State::WaitDevice) {
      return;  // during an update the engine's outcome says what it meant
    }
    // The error is an errno value. EBUSY means that someone else holds the node, EACCES and EPERM
    // that access was denied; these two groups are reported at once, even without --wait.
    const bool busy = error == EBUSY;
    const bool access = error == EACCES || error == EPERM;
    if (!busy && !access && !setup_.wait) {
      // --update: said at the end of the wait, if no device was updated by then. (--wait: this
      // unit's result now, as for the others.)
      openErrors_.emplace_back(info.path, error);
      // Only kept for now: LimitReached turns it into the result if the search ends without an
      // update.
      return;
    }
    // After the engine's own message, which it shows from the event loop; by then the engine
    // may hold another device found in the same scan, which is then updated.
    QTimer::singleShot(0, this, [this, info, error, busy] {
      // The device info is captured by copy, because the signal's reference no longer holds when
      // this runs. The state is looked at again since an update may have begun, or the run ended,
      // in between.
      if (state_ != State::WaitDevice || follower_.Running()) {
        return;
      }
      UnitRefused(info.path, info.port, OpenErrorText(error), busy ? kExitInUse : kExitPermission);
    });
  }

  // A unit another program is updating: left to it. --update says so and ends (6); --wait
  // waits for another unit.
  void UnitBusy(const engine::DeviceIdentity& unit) {
    if (state_ != State::WaitDevice || follower_.Running()) {
      return;
    }
    if (!setup_.wait) {
      UnitRefused(unit.path, unit.port, "being updated by another program", kExitInUse);
      return;
    }
    // No result line and no entry in failedCount_: a unit left to another program does not turn
    // the exit code of the run into a failure.
    Print("the unit on port " + unit.port + " (" + unit.path +
          ") is being updated by another program: waiting for another unit");
  }

  // A unit that could not be taken: its result line; --update ends with `code`, --wait counts
  // it and waits on.
  void UnitRefused(const std::string& node, const std::string& port, const std::string& why,
                   int code) {
    // Works without a device number, since a unit gets one only when its update starts. With
    // --wait the state stays WaitDevice and the follower stays armed, so the search simply
    // continues after this line.
    Print("result: " + node + ": failed (" + why + ")", LineKind::Result);
    UnitResult result;
    result.port = port;
    result.node = node;
    // The engine sends no outcome for a unit that was not taken, so one is put together here for
    // the output. The exit code selects the reason: kExitFailed, as LimitReached passes it,
    // becomes CannotOpen.
    result.outcome.kind = engine::OutcomeKind::Failed;
    result.outcome.reason = code == kExitInUse        ? engine::EndReason::InUse
                            : code == kExitPermission ? engine::EndReason::Permission
                                                      : engine::EndReason::CannotOpen;
    result.outcome.unitPort = port;
    result.outcome.unitNode = node;
    result.why = why;
    // Equal times, since no update ran: the result shows a duration of zero.
    result.started = result.ended = std::chrono::system_clock::now();
    output_.Result(result);
    ++failedCount_;
    if (!setup_.wait) {
      follower_.Disarm();
      Finish(code);
    }
  }

  void ReportResult(const engine::UpdateOutcome& outcome, const std::string& why) {
    UnitResult result;
    // The values noted at the start come first; the outcome's own serve when no update was begun
    // here, as with refused payloads.
    result.port = port_.empty() ? outcome.unitPort : port_;
    result.node = devicePath_.empty() ? outcome.unitNode : devicePath_;
    result.unit = deviceNo_;
    result.outcome = outcome;
    result.why = why;
    // started_ is at the epoch until the first update begins, and a result from before that would
    // otherwise carry a date in 1970.
    result.started = started_.time_since_epoch().count() != 0 ? started_
                                                              : std::chrono::system_clock::now();
    result.ended = std::chrono::system_clock::now();
    output_.Result(result);
  }

  // Reports and counts the unit before deciding how to go on, so that Summary and the Finished
  // event include it. Without --wait the run ends here with the code for this outcome.
  void EndUpdate(const engine::UpdateOutcome& outcome) {
    limit_.stop();
    tick_.stop();
    const bool ok = outcome.ok();
    const std::string why = WhyOf(outcome, abortWhy_);
    Result(ok, why);
    ReportResult(outcome, why);
    if (ok) {
      ++okCount_;
    } else {
      ++failedCount_;
    }
    const int code = ExitCodeOf(outcome);
    if (!setup_.wait) {
      Finish(code);
      return;
    }
    // A build whose payloads or image are refused refuses every unit: nothing to wait for.
    if (outcome.reason == engine::EndReason::Refused ||
        outcome.reason == engine::EndReason::BadImage) {
      Finish(code);
      return;
    }
    // An interrupt during the update only set this flag; the run stops here, after the unit's
    // result, and its code covers all units so far.
    if (stopRequested_) {
      Finish(Summary());
      return;
    }
    // Set before CheckLeft is called below, which does nothing in any other state.
    state_ = State::WaitLeave;
    portSeen_ = false;
    Print("unplug device " + std::to_string(deviceNo_) + " for the next one");
    if (!UnitPresent()) {
      // Away (it was resetting when its update ended): gone once it has stayed away as long as
      // the engine waits for a unit's return.
      away_.start(engine::limits::kReturnMs);
    }
    // Looks at once, because a device change that came before this state was set is not announced
    // again. A unit still on its port is noted as seen, so its next absence counts as its
    // departure.
    CheckLeft();
  }

  // The unit has left when no Varnel device is on its port any more, whatever the engine holds
  // meanwhile (the next unit may be plugged in beside it).
  void CheckLeft() {
    if (state_ != State::WaitLeave) {
      return;
    }
    // A unit seen since its update ended has left as soon as its port is empty. One that was
    // already away may only be restarting: if it returns in time the timer is stopped and its
    // departure is awaited as usual, and if not, AwayLongEnough decides.
    if (UnitPresent()) {
      portSeen_ = true;
      away_.stop();
      return;
    }
    if (portSeen_) {
      Left();
    }
  }

  // Checks again when the timer fires, since the unit may have come back or the run may have moved
  // on in the meantime.
  void AwayLongEnough() {
    if (state_ == State::WaitLeave && !UnitPresent()) {
      Left();
    }
  }

  // The line and the event come before WaitForDevice, because once that has set its state, printed
  // lines no longer carry the unit's port.
  void Left() {
    away_.stop();
    Print("device " + std::to_string(deviceNo_) + " unplugged");
    output_.Left(port_);
    WaitForDevice();
  }

  // Compares ports and not nodes: a device that restarts comes back on the same port, while its
  // node may have another name.
  bool UnitPresent() const {
    const std::vector<engine::DeviceIdentity>& present = engine_.DevicesPresent();
    return std::any_of(present.begin(), present.end(),
                       [this](const engine::DeviceIdentity& d) { return d.port == port_; });
  }

  // With --wait the line reads "result: device 2 /dev/hidraw3: ok"; without it the number is left
  // out: "result: /dev/hidraw3: ok". A failure without a reason still gets text in its
  // parentheses.
  void Result(bool ok, const std::string& why) {
    std::string line = "result: ";
    if (setup_.wait) line += "device " + std::to_string(deviceNo_) + " ";
    line += devicePath_ + ": ";
    line += ok ? "ok" : "failed (" + (why.empty() ? std::string("no reason given") : why) + ")";
    Print(line, LineKind::Result);
  }

  void LimitReached() {
    if (state_ == State::WaitDevice && !setup_.wait) {
      const std::vector<engine::DeviceIdentity>& present = engine_.DevicesPresent();
      if (!accessWaited_ && !present.empty() && openErrors_.empty()) {
        // A device is attached but not held yet: udev may still be granting access, which the
        // engine reports as denied only after its grace. Waited for once, that long.
        accessWaited_ = true;
        // The extra 2000 ms let the engine's own report of denied access arrive first; it then
        // ends the run through OpenFailed with the permission code instead of "no device".
        limit_.start(static_cast<int>(hid::HidController::kAccessGrace.count()) + 2000);
        return;
      }
      follower_.Disarm();
      // If several devices failed to open, the first one recorded gives the result line.
      if (!openErrors_.empty()) {
        // Attached, but it cannot be opened for another reason than access or another program.
        const auto& [path, error] = openErrors_.front();
        const std::string node = path;
        const int failure = error;
        UnitRefused(node, std::string(), OpenErrorText(failure), kExitFailed);
        return;
      }
      Print("result: failed (no Varnel device attached)", LineKind::Result);
      Finish(kExitNoDevice);
    } else if (state_ == State::Updating) {
      // Has to be set before Close(), because EndUpdate runs inside that call and reads it for the
      // result line. A limit of 600000 ms is written as "within 600 s".
      abortWhy_ = "the update did not end within " + std::to_string(setup_.updateLimitMs / 1000) +
                  " s; aborted";
      // Ends the update under way the way closing the window does: every timer stopped, the
      // channel released; the device keeps what it had (a device in its updater is updated by
      // another run). Its outcome (aborted) comes at once.
      engine_.Close();
    }
  }

  void SignalCame() {
    // One wake-up may stand for several signals. Each is handled by itself, so two quick
    // interrupts count as the first and the second and abort the update.
    for (int count = signals_.Drain(); count > 0; --count) {
      OneSignal();
    }
  }

  void OneSignal() {
    ++signalsSeen_;
    if (state_ == State::Done) return;
    if (state_ == State::Updating) {
      // An interrupt in any state but Updating ends the run, so the first one to arrive during an
      // update is also the first of the whole run. The counter is therefore never reset between
      // units.
      if (signalsSeen_ == 1) {
        // Without --wait this changes nothing, since the run ends with the update anyway; with
        // --wait EndUpdate reads it and takes no further unit.
        stopRequested_ = true;
        Print("interrupted: the update of device " + std::to_string(deviceNo_) +
              " goes on to its end, then the program stops (interrupt again to abort it)");
        return;
      }
      signals_.Default();
      // Set before Close() for the same reason as in LimitReached: the outcome is handled during
      // the call.
      abortWhy_ = "interrupted; aborted";
      stopRequested_ = true;
      Print("interrupted again: aborting the update of device " + std::to_string(deviceNo_));
      engine_.Close();
      return;
    }
    Print("interrupted");
    // Disarmed first, so that no device found from now on starts an update.
    follower_.Disarm();
    if (!setup_.wait) {
      // --update stopped before it found a device to update: nothing was done, which is no
      // success.
      Print("result: failed (interrupted before a device was updated)", LineKind::Result);
      Finish(kExitFailed);
      return;
    }
    Finish(Summary());
  }

  // One failed unit is enough for the failure code: 3 updated and 1 failed gives kExitFailed. A
  // --wait run stopped before any unit came has no failure and gives kExitOk.
  int Summary() {
    if (setup_.wait) {
      Print("stopped: " + std::to_string(okCount_) + " updated, " + std::to_string(failedCount_) +
            " failed");
    }
    return failedCount_ == 0 ? kExitOk : kExitFailed;
  }

  // The one way out of the run. Done is set first, so events that still arrive before the loop
  // ends find nothing to do, and with the follower disarmed and the timers stopped no new update
  // or limit can begin.
  void Finish(int code) {
    state_ = State::Done;
    follower_.Disarm();
    limit_.stop();
    away_.stop();
    tick_.stop();
    output_.Finished(okCount_, failedCount_);
    // From the event loop, never from inside a handler of the engine.
    QTimer::singleShot(0, &loop_, [this, code] { loop_.exit(code); });
  }

  // The references and the pointer below belong to RunUpdate or its caller and have to outlive
  // this object.
  const UpdateSetup& setup_;
  Output& output_;
  engine::UpdateEngine& engine_;
  StopSignals& signals_;
  QEventLoop& loop_;
  UnitTranscripts* unitTranscripts_;
  // Declared after engine_ because members are initialised in the order of declaration and this
  // one is built from the engine.
  UpdateFollower follower_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer limit_;
  QTimer away_;  // WaitLeave: how long a unit that was away may stay away before it counts as gone
  QTimer tick_;  // the live view's elapsed times
  State state_ = State::WaitDevice;
  // Counts the updates begun, from 1; a unit that could not be opened gets no number.
  int deviceNo_ = 0;
  // A copy made when the update starts, because the engine may no longer hold the device when the
  // result line is written.
  std::string devicePath_;
  std::string port_;       // where the unit under update (or just updated) is plugged in
  std::chrono::system_clock::time_point started_{};
  bool portSeen_ = false;  // WaitLeave: the unit was seen on its port since its update ended
  std::string abortWhy_;   // why this program aborted the update under way
  // WaitDevice: Varnel devices that could not be opened for another reason than access or
  // another program holding them.
  std::vector<std::pair<std::string, int>> openErrors_;
  // Not reset, so the longer wait for access is granted once in a run.
  bool accessWaited_ = false;
  bool stopRequested_ = false;
  // Counts over the whole run, not per unit.
  int signalsSeen_ = 0;
  int okCount_ = 0;
  int failedCount_ = 0;
};

}  // namespace

// Blocks in its own event loop until the run is over and returns the exit code. A QCoreApplication
// has to exist already, since the timers and the socket notifier depend on it.
int RunUpdate(const UpdateSetup& setup) {
  std::unique_ptr<Output> ownOutput;
  // The caller's output is used if there is one; otherwise text lines go to setup.out, or to
  // standard output when that is null too. ownOutput keeps the fallback alive until the function
  // returns.
  Output* output = setup.output;
  if (output == nullptr) {
    ownOutput = MakeTextOutput(setup.out != nullptr ? *setup.out : std::cout, setup.parallel);
    output = ownOutput.get();
  }
  std::unique_ptr<UnitTranscripts> unitTranscripts;
  if (!setup.logDir.empty()) {
    unitTranscripts = std::make_unique<UnitTranscripts>(
        setup.logDir, std::string("varnel-update ") + VARNEL_VERSION);
  }
  // The station takes over the whole run, so the signal handling, engine and loop below are not
  // created for it.
  if (setup.parallel) {
    return RunStation(setup, *output);
  }
  StopSignals stopSignals;
  // The engine gets a pointer to this object, so it is declared before the engine and outlives it.
  ConsoleDialogs dialogs;
  engine::EngineSetup engineSetup;
  engineSetup.bus = setup.bus;
  engineSetup.tables = setup.tables;
  engineSetup.dialogs = &dialogs;
  engineSetup.allowSyntheticPayloads = setup.allowSyntheticPayloads;
  // Transcripts per unit take precedence over a single one; with neither the pointer is null.
  engineSetup.transcript =
      unitTranscripts ? static_cast<engine::Transcript*>(unitTranscripts.get()) : setup.transcript;
  engineSetup.ports = setup.ports;
  auto updateEngine = std::make_unique<engine::UpdateEngine>(engineSetup);
  QEventLoop loop;
  auto runner = std::make_unique<UpdateRunner>(setup, *output, *updateEngine, stopSignals, loop,
                                               unitTranscripts.get());
  // Set only now because the callback needs the runner, which in turn needs the engine. It holds a
  // plain pointer and has to be cleared before the runner is destroyed.
  dialogs.show = [r = runner.get()](engine::MessageDialogs::Kind kind, const QString& text) {
    r->Dialog(kind, text);
  };
  // Queued so that Begin runs inside exec(), with the dialog callback already in place for a
  // refusal shown at once.
  QTimer::singleShot(0, runner.get(), [r = runner.get()] { r->Begin(); });
  const int code = loop.exec();
  updateEngine->Shutdown();
  // From here on a message from the engine no longer reaches the runner while the two are taken
  // down.
  dialogs.show = {};
  updateEngine.reset();  // the channel and the controller stop here
  runner.reset();
  return code;
}

// ---- the program ----

namespace {

// The terminal's width in columns (80 where it cannot be told).
int TerminalColumns() {
  // The call fails when standard output is not a terminal, and some terminals report 0 columns;
  // both give the default. RunCommand asks once, so a later resize is not followed.
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  return 80;
}

}  // namespace

// argc is taken by reference because QCoreApplication keeps a reference to it, and argv too has to
// stay valid as long as the application object lives.
int RunCommand(const Options& options, int& argc, char** argv) {
  switch (options.command) {
    // The window is not opened from here, so a caller that passes this command gets the usage
    // code.
    case Command::Window:
      return kExitUsage;
    case Command::Help:
      std::cout << HelpText();
      return kExitOk;
    case Command::Version:
      std::cout << VersionText(images::BuiltinTables());
      return kExitOk;
    case Command::List: {
      QCoreApplication application(argc, argv);
      try {
        // Without hot-plug watching, since the list is made from a single enumeration.
        hid::HidapiBus bus(kVendorId, hid::HidapiBus::HotPlug::Off);
        return RunList(bus, std::cout, std::cerr, options.ports);
      } catch (const std::exception& e) {
        std::cerr << "varnel-update: " << e.what() << "\n";
        return kExitFailed;
      }
    }
    // The signal setting and the environment variable come before the application object, because
    // Qt chooses its event dispatcher while that is constructed; setting the variable later would
    // have no effect.
    case Command::Update: {
      // Output to a reader that went away (`| head`) must not end the program in the middle of
      // an update: the lines are lost, the update goes on.
      ::signal(SIGPIPE, SIG_IGN);
      // Qt's own event loop keeps the reply gate's precise timers on time.
      qputenv("QT_NO_GLIB", "1");
      // The engine alone: no window, no display platform.
      QCoreApplication application(argc, argv);
      QCoreApplication::setApplicationName(QStringLiteral("varnel-update"));
      FileTranscript transcript;
      // Opened before the bus exists, so an unusable file ends the run with the usage code before
      // any device is touched. The folder check below is placed here for the same reason.
      if (!options.logPath.empty()) {
        std::string error;
        if (!transcript.Open(options.logPath, std::string("varnel-update ") + VARNEL_VERSION,
                             &error)) {
          std::cerr << "varnel-update: cannot write the log " << error << "\n";
          return kExitUsage;
        }
      }
      if (!options.logDir.empty()) {
        std::string error;
        if (!PrepareLogFolder(options.logDir, &error)) {
          std::cerr << "varnel-update: cannot write transcripts in " << error << "\n";
          return kExitUsage;
        }
      }
      try {
        hid::HidapiBus bus;
        UpdateSetup setup;
        // Left unset without --log, so that the runner and the engine are not given a transcript
        // that was not opened.
        if (!options.logPath.empty()) setup.transcript = &transcript;
        setup.bus = &bus;
        setup.tables = &images::BuiltinTables();
        // A build with the repository's test payloads must not overwrite a real device's firmware.
        setup.allowSyntheticPayloads = false;
        setup.wait = options.wait;
        setup.parallel = options.parallel;
        setup.ports = options.ports;
        setup.logDir = options.logDir;
        setup.identity = IdentityOf(*setup.tables);
        // JSON lines for a station's software; on a terminal a live view; otherwise the lines.
        std::unique_ptr<Output> output;
        // --json is looked at first, so it also applies on a terminal, where the live view would
        // otherwise be chosen.
        if (options.json) {
          output = MakeJsonOutput(std::cout, setup.identity);
        } else if (::isatty(STDOUT_FILENO) == 1) {
          output = MakeLiveOutput(std::cout, TerminalColumns());
        } else {
          output = MakeTextOutput(std::cout, options.parallel);
        }
        // The setup holds a plain pointer; the owner stays in this block until RunUpdate has
        // returned.
        setup.output = output.get();
        setup.out = &std::cout;
        return RunUpdate(setup);
      } catch (const std::exception& e) {
        std::cerr << "varnel-update: " << e.what() << "\n";
        return kExitFailed;
      }
    }
  }
  // Each case above returns, so this is reached only by a value outside the enumeration.
  return kExitUsage;
}

}  // namespace varnel::app::cli
