#include "app/programs/station.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QEventLoop>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "app/programs/cli_common.h"
#include "app/programs/update_follower.h"
#include "engine/limits.h"
#include "engine/unit_watcher.h"
#include "engine/update_engine.h"

#ifndef VARNEL_VERSION
#define VARNEL_VERSION "unknown"
#endif

namespace varnel::app::cli {

namespace {

class Station : public QObject {
 public:
  Station(const UpdateSetup& setup, Output& output, StopSignals& stopSignals, QEventLoop& loop)
      : setup_(setup), output_(output), signals_(stopSignals), loop_(loop) {
    tick_.setInterval(1000);
    connect(&tick_, &QTimer::timeout, this, [this] { output_.Tick(); });
    if (signals_.ReadFd() >= 0) {
      notifier_ = std::make_unique<QSocketNotifier>(signals_.ReadFd(), QSocketNotifier::Read);
      connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { SignalCame(); });
    }
  }

  ~Station() override {
    // Every engine stops (its threads joined) before the units go.
    for (auto& [port, unit] : units_) {
      unit->engine->Shutdown();
    }
    units_.clear();
    retired_.clear();
  }

  void Begin() {
    if (RefusedBuild()) {
      return;
    }
    watcher_ = std::make_unique<engine::UnitWatcher>(*setup_.bus, setup_.ports);
    connect(watcher_.get(), &engine::UnitWatcher::unitsChanged, this, [this] { Follow(); });
    Print(std::string(), "waiting for Varnel devices (Ctrl+C to stop)");
    tick_.start();
  }

 private:
  // One port's unit and its engine, from the unit's arrival until it has been unplugged.
  struct Unit {
    enum class State {
      Waiting,   // the engine has not offered the update yet
      Updating,  // pressed, until its outcome
      Done,      // it has its result: until it is unplugged
      Busy,      // another program is updating it: until it is unplugged
    };
    std::string port;
    State state = State::Waiting;
    int number = 0;
    std::string node;
    std::chrono::system_clock::time_point started{};
    std::string abortWhy;
    bool seenSinceDone = false;  // Done or Busy: the unit was seen on its port since
    ConsoleDialogs dialogs;
    std::unique_ptr<UnitTranscripts> transcripts;
    std::unique_ptr<engine::UpdateEngine> engine;
    std::unique_ptr<UpdateFollower> follower;
    QTimer limit;  // Updating: the longest an update may take
    QTimer away;   // Done: a unit away (resetting) this long after its result has left
  };

  // A build whose payloads are refused refuses every unit: its message and result, and the end.
  bool RefusedBuild() {
    engine::EngineSetup probe;
    probe.tables = setup_.tables;
    probe.allowSyntheticPayloads = setup_.allowSyntheticPayloads;
    ConsoleDialogs dialogs;
    dialogs.show = [this](engine::MessageDialogs::Kind kind, const QString& text) {
      Print(std::string(), DialogLine(kind, text));
      output_.Message(std::string(), kind, text.toStdString());
    };
    probe.dialogs = &dialogs;
    engine::UpdateEngine engine(probe);
    if (!engine.ProgrammingRefused()) {
      engine.Shutdown();
      return false;
    }
    engine.StartUpdate();  // refused at once, with the engine's message
    engine.Shutdown();
    Print(std::string(),
          "result: failed (the built-in payloads are refused; nothing was sent to a device)",
          LineKind::Result);
    ++failed_;
    Finish(kExitRefused);
    return true;
  }

  void Print(const std::string& port, const std::string& line, LineKind kind = LineKind::Plain,
             Unit* unit = nullptr) {
    output_.Line(port, line, kind);
    if (unit != nullptr && unit->transcripts) {
      unit->transcripts->Add(line);
    }
    if (setup_.onLine) {
      setup_.onLine(port.empty() ? line : port + ": " + line);
    }
  }

  // The units on the ports now, against the engines there: new units get an engine, units
  // that have left free their port.
  void Follow() {
    if (finished_) {
      return;
    }
    for (const engine::DeviceIdentity& seen : watcher_->Units()) {
      const auto at = units_.find(seen.port);
      if (at == units_.end()) {
        if (!stopRequested_) {
          Take(seen.port);
        }
      } else if (at->second->state == Unit::State::Done || at->second->state == Unit::State::Busy) {
        at->second->seenSinceDone = true;
        at->second->away.stop();
      }
    }
    std::vector<std::string> gone;
    for (auto& [port, unit] : units_) {
      if (watcher_->Occupied(port)) {
        continue;
      }
      if (unit->state == Unit::State::Done && unit->seenSinceDone) {
        gone.push_back(port);  // unplugged after its result (its update resets it no more)
      } else if (unit->state == Unit::State::Busy && !unit->away.isActive()) {
        // The other program's update may be resetting it: gone once it stays away as long as
        // a unit's return is waited for.
        unit->away.start(engine::limits::kReturnMs);
      } else if (unit->state == Unit::State::Waiting) {
        gone.push_back(port);  // pulled out before it was taken
      }
    }
    for (const std::string& port : gone) {
      Leave(port);
    }
  }

  void Take(const std::string& port) {
    auto unit = std::make_unique<Unit>();
    Unit* u = unit.get();
    u->port = port;
    u->dialogs.show = [this, u](engine::MessageDialogs::Kind kind, const QString& text) {
      Print(u->port, DialogLine(kind, text), LineKind::Plain, u);
      output_.Message(u->port, kind, text.toStdString());
    };
    engine::EngineSetup engineSetup;
    engineSetup.bus = setup_.bus;
    engineSetup.tables = setup_.tables;
    engineSetup.dialogs = &u->dialogs;
    engineSetup.allowSyntheticPayloads = setup_.allowSyntheticPayloads;
    engineSetup.ports = {port};
    if (!setup_.logDir.empty()) {
      u->transcripts = std::make_unique<UnitTranscripts>(
          setup_.logDir, std::string("varnel-update ") + VARNEL_VERSION);
      engineSetup.transcript = u->transcripts.get();
    }
    u->engine = std::make_unique<engine::UpdateEngine>(engineSetup);
    engine::UpdateEngine* e = u->engine.get();
    u->follower = std::make_unique<UpdateFollower>(
        *e, &engine::Offers::start,
        UpdateFollower::Callbacks{
            [this, u] { AboutToPress(*u); },
            [e] { e->StartUpdate(); },
            [this, u](const char* what, int percent) {
              Print(u->port, std::string("progress: ") + what + " " + std::to_string(percent) + "%",
                    LineKind::Progress, u);
              output_.Progress(u->port, what, percent);
            },
            [this, u](const engine::UpdateOutcome& outcome) { Ended(*u, outcome); }});
    u->limit.setSingleShot(true);
    connect(&u->limit, &QTimer::timeout, this, [this, u] {
      if (u->state != Unit::State::Updating) return;
      u->abortWhy = "the update did not end within " +
                    std::to_string(setup_.updateLimitMs / 1000) + " s; aborted";
      u->engine->Close();
    });
    u->away.setSingleShot(true);
    connect(&u->away, &QTimer::timeout, this, [this, u] {
      if (!watcher_->Occupied(u->port)) {
        const std::string leaving = u->port;  // the unit goes in Leave
        Leave(leaving);
      }
    });
    connect(e, &engine::UpdateEngine::phaseChanged, this, [this, u](const engine::UpdateState& s) {
      if (u->state == Unit::State::Updating && s.phase != engine::Phase::Idle) {
        output_.PhaseChanged(u->port, s.phase, s.ispStep);
      }
    });
    connect(e, &engine::UpdateEngine::unitBusy, this,
            [this, u](const engine::DeviceIdentity& identity) { Busy(*u, identity); });
    connect(e, &engine::UpdateEngine::deviceOpenFailed, this,
            [this, u](const hid::HidDeviceInfo& info, int error) { OpenFailed(*u, info, error); });
    units_.emplace(port, std::move(unit));
    u->follower->Arm();
  }

  void AboutToPress(Unit& u) {
    u.state = Unit::State::Updating;
    u.number = ++taken_;
    const std::optional<engine::DeviceIdentity> held = u.engine->HeldDevice();
    u.node = held ? held->path : std::string();
    u.started = std::chrono::system_clock::now();
    if (u.transcripts) {
      std::string error;
      if (!u.transcripts->BeginUnit(u.port, u.started, &error)) {
        Print(u.port, "cannot write the unit's transcript " + error, LineKind::Plain, &u);
      }
    }
    Print(u.port,
          "device " + std::to_string(u.number) + ": " + u.node + " (" +
              (held && held->updater ? "updater" : "run mode") + ")",
          LineKind::Plain, &u);
    output_.Arrived(u.port, u.node, held && held->updater, u.number);
    u.limit.start(setup_.updateLimitMs);
  }

  void Ended(Unit& u, const engine::UpdateOutcome& outcome) {
    u.limit.stop();
    const std::string why = WhyOf(outcome, u.abortWhy);
    Print(u.port,
          "result: device " + std::to_string(u.number) + " " + u.node + ": " +
              (outcome.ok() ? std::string("ok") : "failed (" + why + ")"),
          LineKind::Result, &u);
    UnitResult result;
    result.port = u.port;
    result.node = u.node;
    result.unit = u.number;
    result.outcome = outcome;
    result.why = why;
    result.started = u.started;
    result.ended = std::chrono::system_clock::now();
    output_.Result(result);
    if (outcome.ok()) {
      ++ok_;
    } else {
      ++failed_;
    }
    if (outcome.reason == engine::EndReason::Refused ||
        outcome.reason == engine::EndReason::BadImage) {
      // Every unit would be refused so: no new unit.
      refusedCode_ = outcome.reason == engine::EndReason::Refused ? kExitRefused : kExitFailed;
      stopRequested_ = true;
    }
    u.state = Unit::State::Done;
    u.seenSinceDone = watcher_->Occupied(u.port);
    if (!u.seenSinceDone) {
      // Away (it was resetting when its update ended): gone once it has stayed away as long as
      // the engine waits for a unit's return.
      u.away.start(engine::limits::kReturnMs);
    }
    Print(u.port, "unplug device " + std::to_string(u.number) + " for the next one",
          LineKind::Plain, &u);
    CheckFinished();
  }

  // Another program is updating the unit on this port: it is left to it.
  void Busy(Unit& u, const engine::DeviceIdentity& identity) {
    if (u.state != Unit::State::Waiting) return;
    u.follower->Disarm();
    u.state = Unit::State::Busy;
    u.seenSinceDone = watcher_->Occupied(u.port);
    Print(u.port,
          "the unit on port " + u.port + " (" + identity.path +
              ") is being updated by another program: waiting for another unit",
          LineKind::Plain, &u);
  }

  // A unit whose node could not be opened: its result, and the port waits for it to leave.
  void OpenFailed(Unit& u, const hid::HidDeviceInfo& info, int error) {
    if (u.state != Unit::State::Waiting) return;
    QTimer::singleShot(0, this, [this, port = u.port, info, error] {
      const auto at = units_.find(port);
      if (at == units_.end() || at->second->state != Unit::State::Waiting) return;
      Unit& unit = *at->second;
      unit.follower->Disarm();
      unit.state = Unit::State::Done;
      unit.seenSinceDone = watcher_->Occupied(port);
      const std::string why = OpenErrorText(error);
      Print(port, "result: " + info.path + ": failed (" + why + ")", LineKind::Result, &unit);
      UnitResult result;
      result.port = port;
      result.node = info.path;
      result.outcome.kind = engine::OutcomeKind::Failed;
      result.outcome.reason = error == EBUSY                     ? engine::EndReason::InUse
                              : (error == EACCES || error == EPERM) ? engine::EndReason::Permission
                                                                    : engine::EndReason::CannotOpen;
      result.outcome.unitPort = port;
      result.outcome.unitNode = info.path;
      result.why = why;
      result.started = result.ended = std::chrono::system_clock::now();
      output_.Result(result);
      ++failed_;
    });
  }

  void Leave(const std::string& port) {
    const auto at = units_.find(port);
    if (at == units_.end()) return;
    std::unique_ptr<Unit> unit = std::move(at->second);
    units_.erase(at);
    if (unit->state == Unit::State::Done && unit->number > 0) {
      Print(port, "device " + std::to_string(unit->number) + " unplugged", LineKind::Plain,
            unit.get());
    }
    output_.Left(port);
    // The engine goes from the event loop, never from inside one of its own signals.
    unit->follower->Disarm();
    unit->engine->Shutdown();
    retired_.push_back(std::move(unit));
    QTimer::singleShot(0, this, [this] { retired_.clear(); });
    // A unit plugged into the port meanwhile is taken now.
    if (!stopRequested_ && watcher_ && watcher_->Occupied(port)) {
      Take(port);
    }
  }

  int Running() const {
    return static_cast<int>(std::count_if(units_.begin(), units_.end(), [](const auto& entry) {
      return entry.second->state == Unit::State::Updating;
    }));
  }

  void CheckFinished() {
    if (stopRequested_ && Running() == 0) {
      Finish(Summary());
    }
  }

  void SignalCame() {
    for (int count = signals_.Drain(); count > 0; --count) {
      OneSignal();
    }
  }

  void OneSignal() {
    if (finished_) return;
    ++signalsSeen_;
    const int running = Running();
    if (signalsSeen_ == 1) {
      stopRequested_ = true;
      // No new unit: the engines still waiting for theirs stop offering.
      for (auto& [port, unit] : units_) {
        if (unit->state == Unit::State::Waiting) unit->follower->Disarm();
      }
      if (running == 0) {
        Print(std::string(), "interrupted");
        Finish(Summary());
        return;
      }
      Print(std::string(), "interrupted: the " + std::to_string(running) +
                               " updates under way go on to their end, then the program stops "
                               "(interrupt again to abort them)");
      return;
    }
    signals_.Default();
    Print(std::string(), "interrupted again: aborting the " + std::to_string(running) +
                             " updates under way");
    for (auto& [port, unit] : units_) {
      if (unit->state == Unit::State::Updating) {
        unit->abortWhy = "interrupted; aborted";
        unit->engine->Close();  // its outcome (aborted) comes at once
      }
    }
    CheckFinished();
  }

  int Summary() {
    Print(std::string(),
          "stopped: " + std::to_string(ok_) + " updated, " + std::to_string(failed_) + " failed");
    if (refusedCode_ != 0) return refusedCode_;
    return failed_ == 0 ? kExitOk : kExitFailed;
  }

  void Finish(int code) {
    if (finished_) return;
    finished_ = true;
    tick_.stop();
    for (auto& [port, unit] : units_) {
      unit->follower->Disarm();
      unit->limit.stop();
      unit->away.stop();
    }
    output_.Finished(ok_, failed_);
    QTimer::singleShot(0, &loop_, [this, code] { loop_.exit(code); });
  }

  const UpdateSetup& setup_;
  Output& output_;
  StopSignals& signals_;
  QEventLoop& loop_;
  std::unique_ptr<QSocketNotifier> notifier_;
  QTimer tick_;
  std::unique_ptr<engine::UnitWatcher> watcher_;
  std::map<std::string, std::unique_ptr<Unit>> units_;
  std::vector<std::unique_ptr<Unit>> retired_;  // shut down, deleted from the event loop
  int taken_ = 0;
  int ok_ = 0;
  int failed_ = 0;
  int refusedCode_ = 0;
  int signalsSeen_ = 0;
  bool stopRequested_ = false;
  bool finished_ = false;
};

}  // namespace

int RunStation(const UpdateSetup& setup, Output& output) {
  StopSignals stopSignals;
  QEventLoop loop;
  auto station = std::make_unique<Station>(setup, output, stopSignals, loop);
  QTimer::singleShot(0, station.get(), [s = station.get()] { s->Begin(); });
  const int code = loop.exec();
  station.reset();  // every engine shut down, threads joined
  return code;
}

}  // namespace varnel::app::cli
