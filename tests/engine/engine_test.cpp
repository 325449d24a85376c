// The update engine on its own, as the command line runs it: a Qt core application and no
// widget, the virtual bus with the simulated device. A front end sees an update only through the
// engine's signals and getters, so these tests look at nothing else (and at what the device
// holds). What outcome_test.cpp checks of the outcome itself (one, ok, the phases in order, the
// images on the device) is not repeated here.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <gtest/gtest.h>

#include "engine/texts.h"
#include "engine/update_engine.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using engine::ConnectionState;
using engine::Phase;
using engine::UpdateEngine;

class EngineTest : public EngineFixture {};

// A whole update from the running firmware, followed through the signals a view listens to: the
// unit is held, leaves for its updater and comes back on the same port, the unit each phase
// names is the node it was last held at, nothing is offered while the update runs, the status
// bar turns red and back, the progress of each phase with parts rises to its whole, and the one
// message is that of success.
TEST_F(EngineTest, WholeUpdateFollowedThroughItsSignals) {
  ASSERT_FALSE(QCoreApplication::instance()->inherits("QGuiApplication"));
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  PlugSim(false);
  ASSERT_TRUE(RunUntil([&] { return e.CurrentOffers().start; }));
  ASSERT_EQ(view.held.size(), 1u);
  EXPECT_FALSE(view.held[0].updater);
  EXPECT_FALSE(view.held[0].port.empty());
  EXPECT_EQ(e.HeldDevice(), view.held[0]);
  EXPECT_EQ(e.DevicesPresent(), std::vector<engine::DeviceIdentity>{view.held[0]});
  EXPECT_EQ(ConnectionShown(), QStringLiteral("Detect Run HID"));
  EXPECT_EQ(e.CurrentOffers(), (engine::Offers{true, true, true, true}));

  // Every phase names the node the unit was last held at; the progress is kept per phase.
  std::vector<std::string> unitMismatches;
  QObject::connect(&e, &UpdateEngine::phaseChanged, [&](const engine::UpdateState& s) {
    if (s.phase != Phase::Idle && !view.held.empty() && s.unitNode != view.held.back().path) {
      unitMismatches.push_back(std::string(engine::PhaseName(s.phase)) + " names " + s.unitNode);
    }
  });
  std::map<Phase, std::vector<engine::PhaseProgress>> progress;
  QObject::connect(&e, &UpdateEngine::phaseProgressChanged,
                   [&](const engine::PhaseProgress& p) { progress[e.CurrentPhase()].push_back(p); });
  const std::size_t offersBefore = record.offers.size();

  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  EXPECT_EQ(e.CurrentOffers(), engine::Offers{}) << "nothing is offered once it runs";
  EXPECT_EQ(e.StatusBarColor(), engine::StatusColor::clRed);
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  ASSERT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();

  EXPECT_EQ(view.Messages(), QStringList{QStringLiteral("information:  Program OK !! ")});
  // Run mode, its updater, run mode again: one unit, one port, two departures.
  ASSERT_EQ(view.held.size(), 3u);
  EXPECT_EQ(std::vector<bool>({view.held[0].updater, view.held[1].updater, view.held[2].updater}),
            std::vector<bool>({false, true, false}));
  EXPECT_EQ(view.held[1].port, view.held[0].port);
  EXPECT_EQ(view.held[2].port, view.held[0].port);
  EXPECT_NE(view.held[1].path, view.held[0].path) << "each return is a new node";
  ASSERT_EQ(view.left.size(), 2u);
  EXPECT_EQ(view.left[0], view.held[0]);
  EXPECT_EQ(view.left[1], view.held[1]);
  std::vector<ConnectionState> told = view.ConnectionChanges();
  if (!told.empty() && told.front() == ConnectionState::None) told.erase(told.begin());
  EXPECT_EQ(told, (std::vector<ConnectionState>{ConnectionState::Run, ConnectionState::None,
                                                ConnectionState::Update, ConnectionState::Leaving,
                                                ConnectionState::None, ConnectionState::Run}));
  EXPECT_TRUE(unitMismatches.empty()) << unitMismatches.front();

  // Between the press and the outcome every offer told was none; after it, all four again.
  ASSERT_GT(record.offers.size(), offersBefore);
  for (std::size_t i = offersBefore; i + 1 < record.offers.size(); ++i) {
    EXPECT_EQ(record.offers[i], engine::Offers{}) << i;
  }
  EXPECT_EQ(record.offers.back(), (engine::Offers{true, true, true, true}));
  EXPECT_EQ(e.CurrentOffers(), (engine::Offers{true, true, true, true}));

  // The MCU image in program packets, the records, the DSP chunks: each phase's count rises
  // step by step to its whole, its total fixed.
  for (const Phase p : {Phase::Isp, Phase::ParameterExchange, Phase::DspDownload}) {
    SCOPED_TRACE(engine::PhaseName(p));
    std::vector<engine::PhaseProgress> parts;
    for (const engine::PhaseProgress& q : progress[p]) {
      if (q.total > 0) parts.push_back(q);
    }
    ASSERT_GE(parts.size(), 2u);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].total, parts[0].total) << i;
      EXPECT_GE(parts[i].done, parts[i - 1].done) << i;
    }
    EXPECT_TRUE(std::any_of(parts.begin(), parts.end(),
                            [](const engine::PhaseProgress& q) { return q.done > 0 && q.done < q.total; }));
    EXPECT_EQ(parts.back().done, parts.back().total);
  }
  EXPECT_EQ(progress[Phase::ParameterExchange].back(), (engine::PhaseProgress{11, 11}));

  // Red while it ran, the idle look at its end.
  EXPECT_NE(std::find(view.colors.begin(), view.colors.end(), engine::StatusColor::clRed),
            view.colors.end());
  ExpectIdle(e);
  EXPECT_EQ(e.CurrentUpdate(), engine::UpdateState{});
  EXPECT_EQ(e.CurrentPhaseProgress(), engine::PhaseProgress{});
}

// A step that fails ends the update with its error as the outcome and the one message, offers
// the next attempt at once, lets the unit go, and the next attempt on the same device completes.
TEST_F(EngineTest, FailedStepIsTheOutcomeAndTheNextAttemptCompletes) {
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  PlugSim(true);
  ASSERT_TRUE(SimFault("no-reply-isp:3"));  // Get Firmware Version
  ASSERT_TRUE(RunUntil([&] { return e.CurrentOffers().start; }));
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(RunUntil([&] {
    return e.CurrentUpdate().phase == Phase::Isp && e.CurrentUpdate().ispStep == engine::kIspFirmwareVersion;
  }));
  RunFor(100);  // the updater keeps quiet
  ASSERT_TRUE(record.outcomes.empty());
  ASSERT_TRUE(timers->Fire("tmDeadline"));
  ASSERT_EQ(record.outcomes.size(), 1u);
  EXPECT_FALSE(record.outcomes[0].ok());
  EXPECT_EQ(record.outcomes[0].text, QStringLiteral("Erase All Error !!"));
  EXPECT_EQ(view.Messages(), QStringList{QStringLiteral("error: Erase All Error !!")});
  EXPECT_TRUE(e.CurrentOffers().start);
  EXPECT_FALSE(e.CurrentUpdate().unitPort.has_value());

  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(2, 30000));
  EXPECT_TRUE(record.outcomes[1].ok()) << record.outcomes[1].text.toStdString();
  ExpectImagesOnDevice(*sim, SmallTables());
  EXPECT_EQ(view.Messages(), (QStringList{QStringLiteral("error: Erase All Error !!"),
                                          QStringLiteral("information:  Program OK !! ")}));
}

}  // namespace
}  // namespace varnel::testing
