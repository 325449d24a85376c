// What the command line's update runner (one unit after the other, cli.cpp) and its station
// (every unit at once, station.cpp) share: the interrupt signals, the console's dialogs, a
// unit's result text and exit status, and a unit's transcript in a --log-dir folder.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <QString>

#include "engine/message_dialogs.h"
#include "engine/transcript.h"
#include "engine/update_engine.h"

namespace varnel::app::cli {

// Catches SIGINT, SIGTERM and SIGHUP while it lives and hands them to the event loop through a
// pipe (ReadFd, for a QSocketNotifier); restores the previous handlers when it goes.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int ReadFd() const { return fds_[0]; }
  // Takes the signals that came; how many.
  int Drain();
  // From now on a signal ends the program the default way (a third interrupt, if the program
  // were ever stuck).
  void Default();

 private:
  int fds_[2] = {-1, -1};
  bool installed_ = false;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  struct sigaction oldHup_ {};
};

// A dialog as a line: "error: TEXT", "information: TEXT", "message: TEXT"; lines after the
// first are indented.
std::string DialogLine(engine::MessageDialogs::Kind kind, const QString& text);

// The message dialogs of the command line: each goes to `show` (which prints its line and
// tells the output).
class ConsoleDialogs : public engine::MessageDialogs {
 public:
  std::function<void(Kind, const QString&)> show;
  void Show(Kind kind, const QString& text) override {
    if (show) show(kind, text);
  }
};

// Why a device could not be opened, for its result line.
std::string OpenErrorText(int error);
// What the result line says of a reason that has no text of its own.
const char* ReasonText(engine::EndReason reason);
// The text in parentheses of a failed unit's result line: the message shown, with why where
// that is access; `abortWhy` when this program aborted the update itself.
std::string WhyOf(const engine::UpdateOutcome& outcome, const std::string& abortWhy);
// The exit status of a single --update that ended so.
int ExitCodeOf(const engine::UpdateOutcome& outcome);

// The transcripts of the units in a --log-dir folder, one file per unit (named by its port and
// the moment its update started), written as --log writes its file. The engine adds lines to
// it from its threads; they go to the file of the unit begun last.
class UnitTranscripts : public engine::Transcript {
 public:
  UnitTranscripts(std::string folder, std::string header)
      : folder_(std::move(folder)), header_(std::move(header)) {}
  // Starts the file of the unit on `port` whose update starts now; false with *error set when
  // it cannot be written (the unit's lines then go nowhere).
  bool BeginUnit(const std::string& port, std::chrono::system_clock::time_point started,
                 std::string* error);
  void Add(Clock::time_point at, const std::string& text) override;
  using Transcript::Add;

 private:
  const std::string folder_;
  const std::string header_;
  std::mutex mutex_;
  std::shared_ptr<engine::FileTranscript> current_;  // under mutex_
};

// Whether `folder` can take transcripts (it exists, or is made now, and is a folder); false
// with *error set.
bool PrepareLogFolder(const std::string& folder, std::string* error);

}  // namespace varnel::app::cli
