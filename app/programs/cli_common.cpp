/*
 * Turns stop signals into bytes on a pipe, words dialogs and update outcomes for the console, and
 * keeps one transcript file per unit. A signal handler can reach only the file-wide write
 * descriptor, which the StopSignals constructor sets and its destructor clears, so one instance at
 * a time can be live. Outcomes are mapped twice, to a reason text and to an exit status.
 * Transcript lines may come from several threads, so the current file is switched under a mutex.
 */
#include "app/programs/cli_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/programs/cli.h"
#include "app/programs/cli_output.h"
#include "hid/hid_bus.h"

namespace varnel::app::cli {

namespace {

// The write end of the pipe the signal handler writes to; -1 when no update runs.
volatile sig_atomic_t signalWriteFd = -1;

// Does no more than write(), which is async-signal-safe; the event loop does the real work later.
extern "C" void OnStopSignal(int /*signal*/) {
  const int fd = signalWriteFd;
  if (fd >= 0) {
    const char byte = 1;
    const ssize_t written = ::write(fd, &byte, 1);
    (void)written;
  }
}

}  // namespace

StopSignals::StopSignals() {
  // Non-blocking at both ends: a full pipe cannot hang the handler, and Drain's loop ends once the
  // pipe is empty.
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  // Set before the handlers are installed, or a signal arriving in between would be lost.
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

StopSignals::~StopSignals() {
  // The old handlers come back before the pipe closes, so no late signal writes to a closed
  // descriptor.
  Default();
  signalWriteFd = -1;
  for (int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
}

int StopSignals::Drain() {
  int count = 0;
  char buf[16];
  ssize_t n = 0;
  while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) {
    // Each signal wrote one byte, so two interrupts waiting in the pipe count as 2.
    count += static_cast<int>(n);
  }
  return count;
}

void StopSignals::Default() {
  if (installed_) {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    ::sigaction(SIGHUP, &oldHup_, nullptr);
    // Makes a second call, such as the destructor's, do nothing.
    installed_ = false;
  }
}

std::string DialogLine(engine::MessageDialogs::Kind kind, const QString& text) {
  QString body = text;
  body.replace(QLatin1Char('\n'), QStringLiteral("\n  "));
  return std::string(DialogKindName(kind)) + ": " + body.toStdString();
}

const char* ReasonText(engine::EndReason reason) {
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

std::string OpenErrorText(int error) {
  if (error == EBUSY) return ReasonText(engine::EndReason::InUse);
  if (error == EACCES || error == EPERM) return ReasonText(engine::EndReason::Permission);
  return "cannot open it: " + hid::SystemErrorText(error);
}

std::string WhyOf(const engine::UpdateOutcome& outcome, const std::string& abortWhy) {
  if (outcome.ok()) {
    return {};
  }
  if (outcome.kind == engine::OutcomeKind::Aborted && !abortWhy.empty()) {
    return abortWhy;
  }
  std::string why = outcome.text.toStdString();
  const bool access = outcome.reason == engine::EndReason::Permission ||
                      outcome.reason == engine::EndReason::InUse;
  // With no message the reason stands alone, so it is not repeated in parentheses below.
  if (why.empty()) {
    return ReasonText(outcome.reason);
  }
  if (access) {
    // A text "Open failed" with InUse becomes "Open failed (in use by another program)".
    why += " (" + std::string(ReasonText(outcome.reason)) + ")";
  }
  return why;
}

int ExitCodeOf(const engine::UpdateOutcome& outcome) {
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

bool UnitTranscripts::BeginUnit(const std::string& port,
                                std::chrono::system_clock::time_point started,
                                std::string* error) {
  auto file = std::make_shared<engine::FileTranscript>();
  const std::string path = folder_ + "/" + engine::UnitTranscriptName(port, started);
  const bool opened = file->Open(path, header_, error);
  std::lock_guard lock(mutex_);
  // On failure the previous unit's file is dropped too, so this unit's lines cannot land in it.
  current_ = opened ? std::move(file) : nullptr;
  return opened;
}

void UnitTranscripts::Add(Clock::time_point at, const std::string& text) {
  std::shared_ptr<engine::FileTranscript> file;
  {
    std::lock_guard lock(mutex_);
    // The copy keeps the file alive while it is written outside the lock, even if BeginUnit
    // switches files meanwhile.
    file = current_;
  }
  if (file) file->Add(at, text);
}

bool PrepareLogFolder(const std::string& folder, std::string* error) {
  // Creates the last path component only; a missing parent is an error.
  if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = folder + ": " + std::generic_category().message(errno);
    return false;
  }
  // EEXIST is also what mkdir gives for a plain file, hence this check.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = folder + ": not a folder";
    return false;
  }
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    *error = folder + ": " + std::generic_category().message(errno);
    return false;
  }
  return true;
}

}  // namespace varnel::app::cli
