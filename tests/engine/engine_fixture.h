// The fixture of the engine's tests: a Qt core application (no widgets), the virtual bus, the
// dialog fake, and the engine built on them with the small payload tables. Tests drive the engine
// through its commands and follow it through its getters and signals, as a view does; the
// simulated device, bare virtual devices, the dialogs and the timers are the seams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "engine/update_engine.h"
#include "hid/virtual_bus.h"
#include "sim/sim_device.h"
#include "tests/common/event_loop.h"
#include "tests/common/manual_timers.h"
#include "tests/common/update_fixtures.h"

namespace varnel::engine {
// How gtest prints the engine's values in a failed expectation.
inline void PrintTo(Phase phase, std::ostream* os) { *os << PhaseName(phase); }
inline void PrintTo(ConnectionState state, std::ostream* os) {
  *os << ConnectionText(state).toStdString() << (state == ConnectionState::Leaving ? " (leaving)" : "");
}
inline void PrintTo(const Offers& o, std::ostream* os) {
  *os << "{start " << o.start << ", mcu " << o.mcu << ", security " << o.security << ", dsp "
      << o.dsp << "}";
}
inline void PrintTo(const DeviceIdentity& d, std::ostream* os) {
  *os << "{" << d.path << ", port " << d.port << (d.updater ? ", updater}" : ", run}");
}
}  // namespace varnel::engine

namespace varnel::testing {

// What the engine said, in order: its outcomes, the phases it went through, its offers.
struct EngineRecord {
  std::vector<engine::UpdateOutcome> outcomes;
  std::vector<engine::UpdateState> phases;
  std::vector<engine::PhaseProgress> progress;
  std::vector<engine::Offers> offers;

  void Follow(engine::UpdateEngine& e) {
    QObject::connect(&e, &engine::UpdateEngine::updateEnded,
                     [this](const engine::UpdateOutcome& o) { outcomes.push_back(o); });
    QObject::connect(&e, &engine::UpdateEngine::phaseChanged,
                     [this](const engine::UpdateState& s) { phases.push_back(s); });
    QObject::connect(&e, &engine::UpdateEngine::phaseProgressChanged,
                     [this](const engine::PhaseProgress& p) { progress.push_back(p); });
    QObject::connect(&e, &engine::UpdateEngine::offersChanged,
                     [this](const engine::Offers& o) { offers.push_back(o); });
  }
  // The phases in the order they were entered (repeats of the same phase left out).
  std::vector<engine::Phase> PhaseSequence() const {
    std::vector<engine::Phase> seq;
    for (const engine::UpdateState& s : phases) {
      if (seq.empty() || seq.back() != s.phase) seq.push_back(s.phase);
    }
    return seq;
  }
};

// What a view of the engine sees besides the update's own signals: the devices held and let go,
// the connection, the messages, the status bar, the step captions and the progress bar.
struct ViewRecord {
  std::vector<engine::DeviceIdentity> held;
  std::vector<engine::DeviceIdentity> left;
  std::vector<engine::ConnectionState> connections;
  std::vector<std::pair<engine::MessageDialogs::Kind, QString>> messages;
  std::vector<engine::StatusColor> colors;
  QStringList captions;
  std::vector<int> progressValues;
  int devicesChanged = 0;

  void Follow(engine::UpdateEngine& e) {
    using engine::UpdateEngine;
    QObject::connect(&e, &UpdateEngine::deviceHeld,
                     [this](const engine::DeviceIdentity& d) { held.push_back(d); });
    QObject::connect(&e, &UpdateEngine::deviceLeft,
                     [this](const engine::DeviceIdentity& d) { left.push_back(d); });
    QObject::connect(&e, &UpdateEngine::connectionChanged,
                     [this](engine::ConnectionState s) { connections.push_back(s); });
    QObject::connect(&e, &UpdateEngine::messageShown,
                     [this](engine::MessageDialogs::Kind kind, const QString& text) {
                       messages.emplace_back(kind, text);
                     });
    QObject::connect(&e, &UpdateEngine::statusColorChanged,
                     [this](engine::StatusColor c) { colors.push_back(c); });
    QObject::connect(&e, &UpdateEngine::stepCaptionChanged,
                     [this](const QString& text) { captions << text; });
    QObject::connect(&e, &UpdateEngine::progressValueChanged,
                     [this](int value) { progressValues.push_back(value); });
    QObject::connect(&e, &UpdateEngine::devicesChanged, [this] { ++devicesChanged; });
  }
  // The connections told, each change once (a view told the same state again shows nothing
  // new).
  std::vector<engine::ConnectionState> ConnectionChanges() const {
    std::vector<engine::ConnectionState> seq;
    for (const engine::ConnectionState s : connections) {
      if (seq.empty() || seq.back() != s) seq.push_back(s);
    }
    return seq;
  }
  // The messages as "kind: text".
  QStringList Messages() const {
    QStringList out;
    for (const auto& [kind, text] : messages) {
      out << QString::fromLatin1(engine::KindName(kind)) + QStringLiteral(": ") + text;
    }
    return out;
  }
};

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kVendor = 0x0168;
  static constexpr std::uint16_t kRunProduct = 0x0821;
  static constexpr std::uint16_t kUpdateProduct = 0x0904;

  ~EngineFixture() override {
    DestroyEngine();
    sim.reset();
  }

  // Destroys the engine (before the bus and the devices go).
  void DestroyEngine() {
    if (updateEngine) {
      updateEngine->Shutdown();
    }
    updateEngine.reset();
    QCoreApplication::processEvents();  // queued calls of the destroyed engine run out
  }

  struct Options {
    const images::ImageTables* tables = &SmallTables();
    // False: the engine behaves as the program does on a real bus.
    bool allowSynthetic = true;
    // The timers the test moves on by hand (timers.Advance); empty: all of Qt's own.
    std::set<std::string> manualTimers;
    // Makes the timer source instead (a test's own kind of ManualTimers); unset: as above.
    std::function<std::unique_ptr<ManualTimers>()> makeTimers = nullptr;
  };

  // The engine (once per test, or again after DestroyEngine); `record` follows it.
  engine::UpdateEngine& MakeEngine(Options options) {
    engine::EngineSetup setup;
    setup.bus = &bus;
    setup.tables = options.tables;
    setup.dialogs = &dialogs;
    setup.allowSyntheticPayloads = options.allowSynthetic;
    if (!options.manualTimers.empty()) {
      timers = std::make_unique<ManualTimers>(options.manualTimers);
      setup.timers = timers.get();
    }
    if (options.makeTimers) {
      timers = options.makeTimers();
      setup.timers = timers.get();
    }
    updateEngine = std::make_unique<engine::UpdateEngine>(setup);
    record = EngineRecord{};
    record.Follow(*updateEngine);
    view = ViewRecord{};
    view.Follow(*updateEngine);
    return *updateEngine;
  }
  engine::UpdateEngine& MakeEngine() { return MakeEngine(Options{}); }

  // The simulated device, plugged in (run mode, or its updater with `inUpdater`).
  sim::SimDevice& PlugSim(bool inUpdater = false, sim::SimConfig config = {}) {
    config.startInUpdater = inUpdater;
    sim = std::make_unique<sim::SimDevice>(bus, config);
    sim->PlugIn();
    return *sim;
  }

  // A bare virtual device with the given identity, plugged in (it answers nothing); the reports
  // written to it are kept in Writes (report id first).
  std::shared_ptr<hid::VirtualDevice> PlugDevice(std::uint16_t productId,
                                                 std::uint16_t vendorId = kVendor) {
    return written_.Plug(bus, vendorId, productId);
  }
  std::vector<std::vector<std::uint8_t>> Writes() const { return written_.Reports(); }
  std::size_t WriteCount() const { return written_.Count(); }

  // Gives a command the way a front end's button does: only while the engine offers it.
  static bool Press(engine::UpdateEngine& e, bool engine::Offers::*offer,
                    void (engine::UpdateEngine::*command)()) {
    if (!(e.CurrentOffers().*offer)) {
      return false;
    }
    (e.*command)();
    return true;
  }

  // The look of the engine when nothing runs: grey, "Disconnect", no update.
  static void ExpectIdle(const engine::UpdateEngine& e) {
    EXPECT_EQ(e.CurrentPhase(), engine::Phase::Idle);
    EXPECT_EQ(e.StatusBarColor(), engine::StatusColor::clBtnFace);
    EXPECT_EQ(e.StatusText(), QStringLiteral("Disconnect"));
  }

  // Waits until the engine holds a device in `state`.
  bool WaitForConnection(engine::ConnectionState state, int timeoutMs = 5000) {
    return RunUntil(
        [&] {
          return updateEngine && updateEngine->HeldDevice() &&
                 updateEngine->Connection() == state;
        },
        timeoutMs);
  }

  // Waits until the engine's phase is `phase`.
  bool WaitUntilPhase(engine::Phase phase, int timeoutMs = 20000) {
    return RunUntil([&] { return updateEngine && updateEngine->CurrentPhase() == phase; },
                    timeoutMs);
  }

  // What a view shows of the connection: "No Device", "Detect Run HID", "Detect Update HID".
  QString ConnectionShown() const { return engine::ConnectionText(updateEngine->Connection()); }

  // Switches a fault of the simulated device on.
  ::testing::AssertionResult SimFault(const std::string& fault) {
    std::string error;
    if (sim && sim->AddFault(fault, &error)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << fault << ": " << error;
  }

  // Waits until the engine has reported `count` outcomes in all.
  bool WaitForOutcomes(std::size_t count = 1, int timeoutMs = 20000) {
    return RunUntil([&] { return record.outcomes.size() >= count; }, timeoutMs);
  }

  hid::VirtualBus bus;
  RecordingDialogs dialogs;
  std::unique_ptr<ManualTimers> timers;  // outlives the engine
  std::unique_ptr<sim::SimDevice> sim;   // goes after the engine, before the bus
  std::unique_ptr<engine::UpdateEngine> updateEngine;
  EngineRecord record;
  ViewRecord view;

 private:
  WrittenReports written_;
};

}  // namespace varnel::testing
