#include "app/programs/cli.h"

#include <fcntl.h>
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
#include "app/programs/update_follower.h"
#include "hid/hid_bus.h"
#include "hid/hid_controller.h"
#include "hid/hidapi_bus.h"
#include "protocol/device.h"

#ifndef VARNEL_VERSION
#define VARNEL_VERSION "unknown"
#endif

namespace varnel::app::cli {

namespace {

using device::kVendorId;
using engine::FileTranscript;
using engine::MessageDialogs;

const char* Identity(std::uint16_t productId) {
  return productId == device::kUpdaterProductId ? "updater" : "run mode";
}

}  // namespace

// ---- arguments ----

bool ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error) {
  Options parsed;
  bool help = false;
  bool wait = false;
  std::vector<std::string> commands;
  bool logGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--log" || arg.rfind("--log=", 0) == 0) {
      std::string path;
      if (arg == "--log") {
        // The next word is the file, unless it is an option (`--log --wait` forgot the file).
        if (i + 1 >= args.size() || args[i + 1].empty() || args[i + 1][0] == '-') {
          *error = "--log needs a file name";
          return false;
        }
        path = args[++i];
      } else {
        path = arg.substr(6);
      }
      if (path.empty()) {
        *error = "--log needs a file name";
        return false;
      }
      parsed.logPath = path;
      logGiven = true;
    } else if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version" || arg == "--list" || arg == "--update") {
      if (std::find(commands.begin(), commands.end(), arg) == commands.end()) {
        commands.push_back(arg);
      }
    } else if (arg == "--wait") {
      wait = true;
    } else if (arg.rfind("--", 0) == 0 && arg.find('=') != std::string::npos) {
      const std::string name = arg.substr(0, arg.find('='));
      if (name == "--help" || name == "--version" || name == "--list" || name == "--update" ||
          name == "--wait") {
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
      return false;
    }
  }
  if (help) {
    parsed.command = Command::Help;
    *options = parsed;
    return true;
  }
  if (commands.size() > 1) {
    *error = "use one of " + commands[0] + " and " + commands[1] + ", not both";
    return false;
  }
  if (wait && (commands.empty() || commands[0] != "--update")) {
    *error = "--wait goes with --update";
    return false;
  }
  if (logGiven && (commands.empty() || commands[0] != "--update")) {
    *error = "--log goes with --update";
    return false;
  }
  if (commands.empty()) {
    parsed.command = Command::Window;
  } else if (commands[0] == "--version") {
    parsed.command = Command::Version;
  } else if (commands[0] == "--list") {
    parsed.command = Command::List;
  } else {
    parsed.command = Command::Update;
    parsed.wait = wait;
  }
  if (parsed.command != Command::Update) parsed.logPath.clear();
  *options = parsed;
  return true;
}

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
         "  --log FILE       with --update: append a transcript of every update to FILE: each\n"
         "                   report written (when the write returned, or that it failed), each\n"
         "                   report received (when it came, and whether it was taken or dropped),\n"
         "                   and every line printed, each with its time in seconds\n"
         "  --list           list the Varnel devices attached: node, identity (run mode or\n"
         "                   updater), vendor:product\n"
         "  --version        the version and the identity of the built-in payloads\n"
         "  -h, --help       this text\n"
         "\n"
         "Keep the device plugged in until the result line. A device left in its updater by a\n"
         "failed update is updated again by another run.\n"
         "\n"
         "Exit status:\n"
         "  0  the update ended with \" Program OK !! \" (with --wait: every unit's update\n"
         "     did; --list: at least one device listed; --help, --version)\n"
         "  1  an update failed (its message is printed): a step failed, the built-in\n"
         "     firmware image does not load, or the update was aborted (a second\n"
         "     interrupt, or it did not end within 10 minutes); a Varnel device is\n"
         "     attached but cannot be opened for another reason than those of 4 and 6\n"
         "     (the result line names the device and the error); --update interrupted\n"
         "     before it updated a device; with --wait: any unit failed\n"
         "  2  bad command line, or the --log file cannot be written\n"
         "  3  no Varnel device attached\n"
         "  4  a Varnel device is attached but may not be opened (permission denied: install\n"
         "     the udev rule 70-varnel-update.rules)\n"
         "  5  the built-in payloads are refused: this build carries the synthetic test\n"
         "     payloads and cannot program a device\n"
         "  6  the Varnel device found is in use by another program (another window or\n"
         "     --update run of varnel-update holds it); nothing was sent to it\n"
         "--update --wait ends with 0, 1 or 5: it waits for a device rather than ending\n"
         "with 3, and a unit that may not be opened or is in use gets its result line\n"
         "(not 4 or 6) while the run goes on.\n";
}

// ---- --version ----

std::string VersionText(const images::ImageTables& tables) {
  std::vector<std::uint8_t> buffer(images::kImageBufferSize);
  const images::HexLoadResult loaded =
      images::LoadHexImage(tables.mcuHexLines, buffer.data(), buffer.size(), images::kMcuMaxBytes);
  const std::size_t mcuLength =
      std::min<std::size_t>(loaded.imageLength > 0 ? static_cast<std::size_t>(loaded.imageLength) : 0,
                            buffer.size());
  const QByteArray mcuHash =
      QCryptographicHash::hash(QByteArrayView(buffer.data(), static_cast<qsizetype>(mcuLength)),
                               QCryptographicHash::Sha256)
          .toHex();
  QByteArray dspBytes;
  dspBytes.reserve(static_cast<qsizetype>(tables.dspProgramWords.size() * 4));
  for (const std::uint32_t word : tables.dspProgramWords) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      dspBytes.append(static_cast<char>((word >> shift) & 0xFF));
    }
  }
  const QByteArray dspHash = QCryptographicHash::hash(dspBytes, QCryptographicHash::Sha256).toHex();

  std::ostringstream out;
  out << "varnel-update " << VARNEL_VERSION << "\n"
      << "MCU firmware: sha256 " << mcuHash.left(12).toStdString() << " (" << mcuLength
      << " bytes)";
  if (loaded.outcome != images::HexLoadOutcome::Ok) {
    out << ", does not load whole";
  }
  out << "\n"
      << "DSP program:  sha256 " << dspHash.left(12).toStdString() << " ("
      << tables.dspProgramWords.size() << " words)\n";
  if (tables.synthetic) {
    out << "Payloads: synthetic test payloads (this build cannot update a device)\n";
  } else {
    out << "Payloads: vendor payloads\n";
  }
  return out.str();
}

// ---- --list ----

int RunList(hid::HidBus& bus, std::ostream& out, std::ostream& err) {
  std::vector<hid::HidDeviceInfo> devices;
  for (const hid::HidDeviceInfo& info : bus.Enumerate()) {
    if (device::IsVarnel(info.vendorId, info.productId)) {
      devices.push_back(info);
    }
  }
  std::sort(devices.begin(), devices.end(),
            [](const hid::HidDeviceInfo& a, const hid::HidDeviceInfo& b) { return a.path < b.path; });
  devices.erase(std::unique(devices.begin(), devices.end(),
                            [](const hid::HidDeviceInfo& a, const hid::HidDeviceInfo& b) {
                              return a.path == b.path;
                            }),
                devices.end());
  if (devices.empty()) {
    err << "varnel-update: no Varnel device attached\n";
    return kExitNoDevice;
  }
  for (const hid::HidDeviceInfo& info : devices) {
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", info.vendorId, info.productId);
    out << info.path << "  " << Identity(info.productId) << "  " << ids << "\n";
  }
  out.flush();
  return kExitOk;
}

// ---- --update ----

namespace {

// The write end of the pipe the signal handler writes to; -1 when no update runs.
volatile sig_atomic_t signalWriteFd = -1;

extern "C" void OnStopSignal(int /*signal*/) {
  const int fd = signalWriteFd;
  if (fd >= 0) {
    const char byte = 1;
    const ssize_t written = ::write(fd, &byte, 1);
    (void)written;
  }
}

// Catches SIGINT, SIGTERM and SIGHUP while it lives and hands them to the event loop; restores
// the previous handlers when it goes.
class StopSignals {
 public:
  StopSignals() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
      fds_[0] = fds_[1] = -1;
      return;
    }
    signalWriteFd = fds_[1];
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &oldInt_);
    ::sigaction(SIGTERM, &action, &oldTerm_);
    // A closed terminal or a dropped ssh session is an interrupt like Ctrl+C, not a sudden end.
    ::sigaction(SIGHUP, &action, &oldHup_);
    installed_ = true;
  }
  ~StopSignals() {
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      ::sigaction(SIGHUP, &oldHup_, nullptr);
    }
    signalWriteFd = -1;
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int ReadFd() const { return fds_[0]; }
  // Takes the signals that came; how many.
  int Drain() {
    int count = 0;
    char buf[16];
    ssize_t n = 0;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
      count += static_cast<int>(n);
    }
    return count;
  }
  // From now on a signal ends the program the default way (a third interrupt, if the program
  // were ever stuck).
  void Default() {
    if (installed_) {
      ::sigaction(SIGINT, &oldInt_, nullptr);
      ::sigaction(SIGTERM, &oldTerm_, nullptr);
      ::sigaction(SIGHUP, &oldHup_, nullptr);
      installed_ = false;
    }
  }

 private:
  int fds_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
};

// Every dialog's text goes to the output: "error: TEXT", "information: TEXT", "message: TEXT";
// lines after the first are indented.
class ConsoleDialogs : public MessageDialogs {
 public:
  std::function<void(const std::string&)> print;

  void Show(Kind kind, const QString& text) override {
    const char* label = kind == Kind::Error         ? "error"
                        : kind == Kind::Information ? "information"
                                                    : "message";
    QString body = text;
    body.replace(QLatin1Char('\n'), QStringLiteral("\n  "));
    print(std::string(label) + ": " + body.toStdString());
  }
};

class UpdateRunner : public QObject {
 public:
  UpdateRunner(const UpdateSetup& setup, engine::UpdateEngine& engine, StopSignals& stopSignals,
               QEventLoop& loop)
      : setup_(setup),
        engine_(engine),
        signals_(stopSignals),
        loop_(loop),
        follower_(engine, &engine::Offers::start,
                  UpdateFollower::Callbacks{
                      [this] { AboutToPress(); },
                      [this] { engine_.StartUpdate(); },  // as the user presses Start Program
                      [this](const char* what, int percent) {
                        Print(std::string("progress: ") + what + " " + std::to_string(percent) +
                              "%");
                      },
                      [this](const engine::UpdateOutcome& outcome) { EndUpdate(outcome); }}) {
    limit_.setSingleShot(true);
    connect(&limit_, &QTimer::timeout, this, [this] { LimitReached(); });
    away_.setSingleShot(true);
    connect(&away_, &QTimer::timeout, this, [this] { AwayLongEnough(); });
    connect(&engine_, &engine::UpdateEngine::deviceOpenFailed, this,
            [this](const hid::HidDeviceInfo& info, int error) { OpenFailed(info, error); });
    // The unit's departure, as the engine sees the bus.
    connect(&engine_, &engine::UpdateEngine::devicesChanged, this, [this] { CheckLeft(); });
    connect(&engine_, &engine::UpdateEngine::deviceLeft, this,
            [this](const engine::DeviceIdentity&) { CheckLeft(); });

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
      std::optional<engine::UpdateOutcome> refusal;
      const QMetaObject::Connection once =
          connect(&engine_, &engine::UpdateEngine::updateEnded, this,
                  [&refusal](const engine::UpdateOutcome& outcome) { refusal = outcome; });
      engine_.StartUpdate();
      disconnect(once);
      Print("result: failed (the built-in payloads are refused; nothing was sent to a device)");
      Finish(refusal && refusal->reason == engine::EndReason::Refused ? kExitRefused : kExitFailed);
      return;
    }
    WaitForDevice();
  }

  void Print(const std::string& line) {
    std::ostream& out = *setup_.out;
    out << line << '\n';
    out.flush();
    if (setup_.transcript != nullptr) {
      setup_.transcript->Add(line);
    }
    if (setup_.onLine) {
      setup_.onLine(line);
    }
  }

 private:
  enum class State { WaitDevice, Refusing, Updating, WaitLeave, Done };

  void WaitForDevice() {
    state_ = State::WaitDevice;
    if (stopRequested_) {
      Finish(Summary());
      return;
    }
    openErrors_.clear();
    if (setup_.wait) {
      Print("waiting for a Varnel device (Ctrl+C to stop)");
    } else {
      limit_.start(setup_.noDeviceMs);
    }
    follower_.Arm();  // presses Start Program once a device is held and it is offered
  }

  void AboutToPress() {
    limit_.stop();
    ++deviceNo_;
    const std::optional<engine::DeviceIdentity> held = engine_.HeldDevice();
    devicePath_ = held ? held->path : std::string();
    port_ = held ? held->port : std::string();
    Print("device " + std::to_string(deviceNo_) + ": " + devicePath_ + " (" +
          (held && held->updater ? "updater" : "run mode") + ")");
    state_ = State::Updating;
    abortWhy_.clear();
    limit_.start(setup_.updateLimitMs);
  }

  // A Varnel device that could not be opened, while no unit is being updated here.
  void OpenFailed(const hid::HidDeviceInfo& info, int error) {
    if (state_ != State::WaitDevice) {
      return;  // during an update the engine's outcome says what it meant
    }
    const bool busy = error == EBUSY;
    const bool access = error == EACCES || error == EPERM;
    if (!busy && !access && !setup_.wait) {
      // --update: said at the end of the wait, if no device was updated by then. (--wait: this
      // unit's result now, as for the others.)
      openErrors_.emplace_back(info.path, error);
      return;
    }
    // After the engine's own message, which it shows from the event loop; by then the engine
    // may hold another device found in the same scan, which is then updated.
    QTimer::singleShot(0, this, [this, path = info.path, error, busy] {
      if (state_ != State::WaitDevice || follower_.Running()) {
        return;
      }
      Print("result: " + path + ": failed (" + OpenErrorText(error) + ")");
      if (!setup_.wait) {
        follower_.Disarm();
        Finish(busy ? kExitInUse : kExitPermission);
        return;
      }
      // One unit's result; the others are still waited for.
      ++failedCount_;
    });
  }

  // Why a device could not be opened, for its result line.
  static std::string OpenErrorText(int error) {
    if (error == EBUSY) return ReasonText(engine::EndReason::InUse);
    if (error == EACCES || error == EPERM) return ReasonText(engine::EndReason::Permission);
    return "cannot open it: " + hid::SystemErrorText(error);
  }

  void EndUpdate(const engine::UpdateOutcome& outcome) {
    limit_.stop();
    const bool ok = outcome.ok();
    Result(ok, Why(outcome));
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
    if (stopRequested_) {
      Finish(Summary());
      return;
    }
    state_ = State::WaitLeave;
    portSeen_ = false;
    Print("unplug device " + std::to_string(deviceNo_) + " for the next one");
    if (!UnitPresent()) {
      // Away (it was resetting when its update ended): gone once it has stayed away as long as
      // the engine waits for a unit's return.
      away_.start(engine::limits::kReturnMs);
    }
    CheckLeft();
  }

  // The unit has left when no Varnel device is on its port any more, whatever the engine holds
  // meanwhile (the next unit may be plugged in beside it).
  void CheckLeft() {
    if (state_ != State::WaitLeave) {
      return;
    }
    if (UnitPresent()) {
      portSeen_ = true;
      away_.stop();
      return;
    }
    if (portSeen_) {
      Left();
    }
  }

  void AwayLongEnough() {
    if (state_ == State::WaitLeave && !UnitPresent()) {
      Left();
    }
  }

  void Left() {
    away_.stop();
    Print("device " + std::to_string(deviceNo_) + " unplugged");
    WaitForDevice();
  }

  bool UnitPresent() const {
    const std::vector<engine::DeviceIdentity>& present = engine_.DevicesPresent();
    return std::any_of(present.begin(), present.end(),
                       [this](const engine::DeviceIdentity& d) { return d.port == port_; });
  }

  static const char* ReasonText(engine::EndReason reason) {
    switch (reason) {
      case engine::EndReason::Permission:
        return "permission denied";
      case engine::EndReason::InUse:
        return "in use by another program";
      case engine::EndReason::DeviceLeft:
        return "the device left";
      case engine::EndReason::Superseded:
        return "superseded";
      default:
        return "no reason given";
    }
  }

  std::string Why(const engine::UpdateOutcome& outcome) const {
    if (outcome.ok()) {
      return {};
    }
    if (outcome.kind == engine::OutcomeKind::Aborted && !abortWhy_.empty()) {
      return abortWhy_;
    }
    std::string why = outcome.text.toStdString();
    const bool access = outcome.reason == engine::EndReason::Permission ||
                        outcome.reason == engine::EndReason::InUse;
    if (why.empty()) {
      return ReasonText(outcome.reason);
    }
    if (access) {
      why += " (" + std::string(ReasonText(outcome.reason)) + ")";
    }
    return why;
  }

  static int ExitCodeOf(const engine::UpdateOutcome& outcome) {
    if (outcome.ok()) {
      return kExitOk;
    }
    switch (outcome.reason) {
      case engine::EndReason::Refused:
        return kExitRefused;
      case engine::EndReason::Permission:
        return kExitPermission;
      case engine::EndReason::InUse:
        return kExitInUse;
      default:
        return kExitFailed;
    }
  }

  void Result(bool ok, const std::string& why) {
    std::string line = "result: ";
    if (setup_.wait) line += "device " + std::to_string(deviceNo_) + " ";
    line += devicePath_ + ": ";
    line += ok ? "ok" : "failed (" + (why.empty() ? std::string("no reason given") : why) + ")";
    Print(line);
  }

  void LimitReached() {
    if (state_ == State::WaitDevice && !setup_.wait) {
      const std::vector<engine::DeviceIdentity>& present = engine_.DevicesPresent();
      if (!accessWaited_ && !present.empty() && openErrors_.empty()) {
        // A device is attached but not held yet: udev may still be granting access, which the
        // engine reports as denied only after its grace. Waited for once, that long.
        accessWaited_ = true;
        limit_.start(static_cast<int>(hid::HidController::kAccessGrace.count()) + 2000);
        return;
      }
      follower_.Disarm();
      if (!openErrors_.empty()) {
        // Attached, but it cannot be opened for another reason than access or another program.
        const auto& [path, error] = openErrors_.front();
        Print("result: " + path + ": failed (" + OpenErrorText(error) + ")");
        Finish(kExitFailed);
        return;
      }
      Print("result: failed (no Varnel device attached)");
      Finish(kExitNoDevice);
    } else if (state_ == State::Updating) {
      abortWhy_ = "the update did not end within " + std::to_string(setup_.updateLimitMs / 1000) +
                  " s; aborted";
      // Ends the update under way the way closing the window does: every timer stopped, the
      // channel released; the device keeps what it had (a device in its updater is updated by
      // another run). Its outcome (aborted) comes at once.
      engine_.Close();
    }
  }

  void SignalCame() {
    for (int count = signals_.Drain(); count > 0; --count) {
      OneSignal();
    }
  }

  void OneSignal() {
    ++signalsSeen_;
    if (state_ == State::Done) return;
    if (state_ == State::Updating) {
      if (signalsSeen_ == 1) {
        stopRequested_ = true;
        Print("interrupted: the update of device " + std::to_string(deviceNo_) +
              " goes on to its end, then the program stops (interrupt again to abort it)");
        return;
      }
      signals_.Default();
      abortWhy_ = "interrupted; aborted";
      stopRequested_ = true;
      Print("interrupted again: aborting the update of device " + std::to_string(deviceNo_));
      engine_.Close();
      return;
    }
    Print("interrupted");
    follower_.Disarm();
    if (!setup_.wait) {
      // --update stopped before it found a device to update: nothing was done, which is no
      // success.
      Print("result: failed (interrupted before a device was updated)");
      Finish(kExitFailed);
      return;
    }
    Finish(Summary());
  }

  int Summary() {
    if (setup_.wait) {
      Print("stopped: " + std::to_string(okCount_) + " updated, " + std::to_string(failedCount_) +
            " failed");
    }
    return failedCount_ == 0 ? kExitOk : kExitFailed;
  }

  void Finish(int code) {
    state_ = State::Done;
    follower_.Disarm();
    limit_.stop();
    away_.stop();
    // From the event loop, never from inside a handler of the engine.
    QTimer::singleShot(0, &loop_, [this, code] { loop_.exit(code); });
  }

  const UpdateSetup& setup_;
  engine::UpdateEngine& engine_;
  StopSignals& signals_;
  QEventLoop& loop_;
  UpdateFollower follower_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer limit_;
  QTimer away_;  // WaitLeave: how long a unit that was away may stay away before it counts as gone
  State state_ = State::WaitDevice;
  int deviceNo_ = 0;
  std::string devicePath_;
  std::string port_;       // where the unit under update (or just updated) is plugged in
  bool portSeen_ = false;  // WaitLeave: the unit was seen on its port since its update ended
  std::string abortWhy_;   // why this program aborted the update under way
  // WaitDevice: Varnel devices that could not be opened for another reason than access or
  // another program holding them.
  std::vector<std::pair<std::string, int>> openErrors_;
  bool accessWaited_ = false;
  bool stopRequested_ = false;
  int signalsSeen_ = 0;
  int okCount_ = 0;
  int failedCount_ = 0;
};

}  // namespace

int RunUpdate(const UpdateSetup& setup) {
  StopSignals stopSignals;
  ConsoleDialogs dialogs;
  engine::EngineSetup engineSetup;
  engineSetup.bus = setup.bus;
  engineSetup.tables = setup.tables;
  engineSetup.dialogs = &dialogs;
  engineSetup.allowSyntheticPayloads = setup.allowSyntheticPayloads;
  engineSetup.transcript = setup.transcript;
  auto updateEngine = std::make_unique<engine::UpdateEngine>(engineSetup);
  QEventLoop loop;
  auto runner = std::make_unique<UpdateRunner>(setup, *updateEngine, stopSignals, loop);
  dialogs.print = [r = runner.get()](const std::string& line) { r->Print(line); };
  QTimer::singleShot(0, runner.get(), [r = runner.get()] { r->Begin(); });
  const int code = loop.exec();
  updateEngine->Shutdown();
  dialogs.print = [](const std::string&) {};
  updateEngine.reset();  // the channel and the controller stop here
  runner.reset();
  return code;
}

// ---- the program ----

namespace {

}  // namespace

int RunCommand(const Options& options, int& argc, char** argv) {
  switch (options.command) {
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
        hid::HidapiBus bus(kVendorId, hid::HidapiBus::HotPlug::Off);
        return RunList(bus, std::cout, std::cerr);
      } catch (const std::exception& e) {
        std::cerr << "varnel-update: " << e.what() << "\n";
        return kExitFailed;
      }
    }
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
      if (!options.logPath.empty()) {
        std::string error;
        if (!transcript.Open(options.logPath, std::string("varnel-update ") + VARNEL_VERSION,
                             &error)) {
          std::cerr << "varnel-update: cannot write the log " << error << "\n";
          return kExitUsage;
        }
      }
      try {
        hid::HidapiBus bus;
        UpdateSetup setup;
        if (!options.logPath.empty()) setup.transcript = &transcript;
        setup.bus = &bus;
        setup.tables = &images::BuiltinTables();
        // A build with the repository's test payloads must not overwrite a real device's firmware.
        setup.allowSyntheticPayloads = false;
        setup.wait = options.wait;
        setup.out = &std::cout;
        return RunUpdate(setup);
      } catch (const std::exception& e) {
        std::cerr << "varnel-update: " << e.what() << "\n";
        return kExitFailed;
      }
    }
  }
  return kExitUsage;
}

}  // namespace varnel::app::cli
