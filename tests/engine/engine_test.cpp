// The update engine on its own, as the command line runs it: a Qt core application and no
// widget, the virtual bus with the simulated device. A front end sees an update only through the
// engine's signals, so these tests look at nothing else (and at what the device holds).
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <gtest/gtest.h>

#include "engine/texts.h"
#include "engine/update_engine.h"
#include "engine/update_progress.h"
#include "images/images.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using engine::UpdateEngine;
using Kind = engine::MessageDialogs::Kind;

class EngineTest : public EngineFixture {
 protected:
  // The engine on the fixture's bus, every signal a view would follow recorded.
  UpdateEngine& Follow() {
    UpdateEngine* e = &MakeEngine();
    offers = e->CurrentOffers();
    QObject::connect(e, &UpdateEngine::offersChanged,
                     [this](const engine::Offers& o) { offers = o; });
    QObject::connect(e, &UpdateEngine::deviceHeld,
                     [this](const engine::DeviceIdentity& d) { held.push_back(d); });
    QObject::connect(e, &UpdateEngine::deviceLeft,
                     [this](const engine::DeviceIdentity& d) { left.push_back(d); });
    QObject::connect(e, &UpdateEngine::connectionChanged,
                     [this](engine::ConnectionState s) { connections.push_back(s); });
    QObject::connect(e, &UpdateEngine::messageShown, [this](Kind kind, const QString& text) {
      messages.push_back(QString::fromLatin1(engine::KindName(kind)) + ": " + text);
    });
    QObject::connect(e, &UpdateEngine::updateEnded,
                     [this](const engine::UpdateOutcome& o) { outcomes.push_back(o); });
    // The phases in the order they came (the next ISP step is no new phase), the unit each
    // names, and the share of each phase done.
    QObject::connect(e, &UpdateEngine::phaseChanged, [this](const engine::UpdateState& u) {
      if (phases.empty() || phases.back() != u.phase) {
        phases.push_back(u.phase);
        shares.emplace_back();
      }
      units.push_back(u.unitPort);
    });
    QObject::connect(e, &UpdateEngine::phaseProgressChanged, [this](double share) {
      if (!shares.empty()) {
        shares.back().push_back(share);
      }
    });
    // The progress lines a front end prints, from the progress and the step caption alone.
    QObject::connect(e, &UpdateEngine::progressValueChanged, [this, e](int value) {
      const engine::UpdateProgress::Line line =
          progress.Update(e->StepCaption(), value, e->Progress().Maximum());
      if (line.phase != nullptr) {
        progressLines.push_back(std::string(line.phase) + " " + std::to_string(line.percent));
      }
    });
    return *e;
  }

  // The device holds the small tables' MCU image and DSP program.
  void ExpectImagesOnDevice() {
    std::vector<std::uint8_t> mcu(images::kImageBufferSize, 0);
    const images::HexLoadResult loaded = images::LoadHexImage(
        SmallTables().mcuHexLines, mcu.data(), mcu.size(), images::kMcuMaxBytes);
    mcu.resize(static_cast<std::size_t>(loaded.imageLength));
    const std::vector<std::uint8_t> flash = sim->McuFlash();
    ASSERT_GE(flash.size(), mcu.size());
    EXPECT_TRUE(std::equal(mcu.begin(), mcu.end(), flash.begin())) << "MCU image";
    std::vector<std::uint8_t> dsp(images::kImageBufferSize, 0);
    dsp.resize(static_cast<std::size_t>(
        images::BuildDspImage(SmallTables().dspProgramWords, dsp.data(), dsp.size())));
    const std::vector<std::uint8_t> memory = sim->DspMemory();
    ASSERT_GE(memory.size(), dsp.size());
    EXPECT_TRUE(std::equal(dsp.begin(), dsp.end(), memory.begin())) << "DSP program";
  }

  engine::Offers offers;
  std::vector<engine::DeviceIdentity> held;
  std::vector<engine::DeviceIdentity> left;
  std::vector<engine::ConnectionState> connections;
  std::vector<QString> messages;
  std::vector<engine::UpdateOutcome> outcomes;
  engine::UpdateProgress progress;
  std::vector<std::string> progressLines;
  std::vector<engine::Phase> phases;
  std::vector<std::vector<double>> shares;  // one list a phase of `phases`
  std::vector<std::optional<std::string>> units;
};

// A whole update from the running firmware, followed through the signals: the unit is held,
// offered, leaves for its updater and comes back on the same port, the progress of both images
// runs to its end, and the update ends ok with the one message of success.
TEST_F(EngineTest, WholeUpdateFollowedThroughItsSignals) {
  ASSERT_FALSE(QCoreApplication::instance()->inherits("QGuiApplication"));
  UpdateEngine& e = Follow();
  PlugSim(false);
  ASSERT_TRUE(RunUntil([&] { return offers.start; }));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_FALSE(held[0].updater);
  EXPECT_FALSE(held[0].port.empty());
  EXPECT_EQ(connections.back(), engine::ConnectionState::Run);

  e.StartUpdate();
  EXPECT_FALSE(offers.start);
  ASSERT_TRUE(RunUntil([&] { return !outcomes.empty(); }, 30000));

  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].ok);
  EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("information:  Program OK !! ")});
  EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(engine::texts::kProgramOk)});
  // Run mode, its updater, run mode again: one unit, one port.
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(std::vector<bool>({held[0].updater, held[1].updater, held[2].updater}),
            std::vector<bool>({false, true, false}));
  EXPECT_EQ(held[1].port, held[0].port);
  EXPECT_EQ(held[2].port, held[0].port);
  EXPECT_EQ(left.size(), 2u);
  ASSERT_FALSE(progressLines.empty());
  EXPECT_EQ(std::count(progressLines.begin(), progressLines.end(), "mcu 100"), 1);
  EXPECT_EQ(progressLines.back(), "dsp 100");
  EXPECT_TRUE(RunUntil([&] { return offers.start; }));
  ExpectImagesOnDevice();

  // The update's life, one phase after the other, all of it bound to the one unit.
  using engine::Phase;
  EXPECT_EQ(phases, (std::vector<Phase>{Phase::EnteringUpdater, Phase::Isp,
                                        Phase::ReturningToFirmware, Phase::ParameterExchange,
                                        Phase::DspDue, Phase::DspDownload, Phase::ClosingDue,
                                        Phase::Closing, Phase::Idle}));
  ASSERT_GE(units.size(), 2u);
  for (std::size_t i = 0; i + 1 < units.size(); ++i) {
    EXPECT_EQ(units[i], std::optional<std::string>(held[0].port)) << i;
  }
  EXPECT_EQ(units.back(), std::nullopt) << "the unit is let go when the update ends";
  EXPECT_EQ(e.CurrentUpdate(), engine::UpdateState{});
  // The phases that move data report their share, rising to the whole of it.
  for (const Phase p : {Phase::Isp, Phase::ParameterExchange, Phase::DspDownload}) {
    SCOPED_TRACE(engine::PhaseName(p));
    const auto at = std::find(phases.begin(), phases.end(), p);
    ASSERT_NE(at, phases.end());
    const std::vector<double>& s = shares[static_cast<std::size_t>(at - phases.begin())];
    ASSERT_GE(s.size(), 2u);
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()));
    EXPECT_TRUE(std::any_of(s.begin(), s.end(), [](double x) { return x > 0 && x < 1; }));
    EXPECT_EQ(s.back(), 1.0);
  }
}

// A step that fails ends the update with its error as the outcome (the same text as the
// message), offers the next attempt, and the next attempt completes.
TEST_F(EngineTest, FailedStepIsTheOutcomeAndTheNextAttemptCompletes) {
  UpdateEngine& e = Follow();
  sim::SimDevice& device = PlugSim(true);
  std::string error;
  ASSERT_TRUE(device.AddFault("no-reply-isp:3", &error)) << error;  // the firmware version
  ASSERT_TRUE(RunUntil([&] { return offers.start; }));
  e.phaseLimits.replyMs = 300;
  e.StartUpdate();
  ASSERT_TRUE(RunUntil([&] { return !outcomes.empty(); }, 10000));
  EXPECT_FALSE(outcomes[0].ok);
  EXPECT_EQ(outcomes[0].error, QStringLiteral("Erase All Error !!"));
  EXPECT_EQ(messages, std::vector<QString>{QStringLiteral("error: Erase All Error !!")});
  EXPECT_TRUE(offers.start);
  EXPECT_FALSE(e.CurrentUpdate().unitPort.has_value());

  // The next attempt waits with the limits it has in use (the short one above only makes the
  // failure come soon; a slow sanitizer build can take longer than it for a step).
  e.phaseLimits = engine::PhaseLimits{};
  e.StartUpdate();
  ASSERT_TRUE(RunUntil([&] { return outcomes.size() == 2; }, 30000));
  EXPECT_TRUE(outcomes[1].ok);
  ExpectImagesOnDevice();
}

}  // namespace
}  // namespace varnel::testing
