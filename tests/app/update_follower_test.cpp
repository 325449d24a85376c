// What the command line and the demo share to follow the engine: the progress lines at each
// tenth of the MCU image and of the DSP download (ProgressLines), and the follower that presses
// a command once the engine offers it and reports that update's outcome (UpdateFollower).
#include <string>
#include <utility>
#include <vector>

#include <QPushButton>
#include <gtest/gtest.h>

#include "app/programs/update_follower.h"
#include "tests/app/app_fixture.h"

namespace varnel::testing {
namespace {

using app::ProgressLines;
using app::UpdateFollower;
using engine::Phase;
using engine::PhaseProgress;

std::string LineText(const ProgressLines::Line& line) {
  return line.what == nullptr ? std::string() : std::string(line.what) + " " + std::to_string(line.percent);
}

// Lines come only in the ISP and the DSP download, at each tenth not reported yet (the highest
// one when a jump passes several); the parameter exchange's records, whatever their count, give
// none; every other phase starts both counts over.
TEST(ProgressLinesTest, EachTenthOfTheImageAndOfTheDownloadOnly) {
  struct Step {
    Phase phase;
    PhaseProgress progress;
    const char* expected;  // "" when no line is due
  };
  const Step steps[] = {
      {Phase::EnteringUpdater, {0, 0}, ""},
      {Phase::Isp, {0, 3}, ""},
      {Phase::Isp, {1, 3}, "mcu 30"},
      {Phase::Isp, {1, 3}, ""},
      {Phase::Isp, {2, 3}, "mcu 60"},
      {Phase::Isp, {3, 3}, "mcu 100"},
      {Phase::Isp, {3, 3}, ""},
      {Phase::ReturningToFirmware, {0, 0}, ""},
      {Phase::ParameterExchange, {0, 11}, ""},
      {Phase::ParameterExchange, {6, 11}, ""},
      {Phase::ParameterExchange, {11, 11}, ""},
      {Phase::DspDownload, {0, 768}, ""},
      {Phase::DspDownload, {76, 768}, ""},
      {Phase::DspDownload, {77, 768}, "dsp 10"},
      {Phase::DspDownload, {400, 768}, "dsp 50"},
      {Phase::DspDownload, {768, 768}, "dsp 100"},
      {Phase::ClosingDue, {0, 0}, ""},
      {Phase::Closing, {1, 1}, ""},
      {Phase::Finishing, {1, 1}, ""},
      // A download by hand after a whole update: its count starts over.
      {Phase::DspDownload, {384, 768}, "dsp 50"},
      {Phase::DspDownload, {0, 0}, ""},
      // A second MCU update after an idle spell.
      {Phase::Idle, {0, 0}, ""},
      {Phase::Isp, {1051, 1052}, "mcu 90"},
      {Phase::Isp, {1052, 1052}, "mcu 100"},
  };
  ProgressLines lines;
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "step " << i++ << ": " << engine::PhaseName(s.phase) << " "
                                      << s.progress.done << "/" << s.progress.total);
    EXPECT_EQ(LineText(lines.Update(s.phase, s.progress)), s.expected);
  }
}

class UpdateFollowerTest : public AppFixture {
 protected:
  struct Seen {
    int aboutToPress = 0;
    int presses = 0;
    std::vector<std::string> lines;
    std::vector<engine::UpdateOutcome> outcomes;
  };
  // A follower of the window's engine for `offer`, pressing `command` (null: nothing is given,
  // the press is only counted).
  std::unique_ptr<UpdateFollower> Follow(bool engine::Offers::*offer,
                                         void (engine::UpdateEngine::*command)()) {
    engine::UpdateEngine* e = window->engine.get();
    return std::make_unique<UpdateFollower>(
        *e, offer,
        UpdateFollower::Callbacks{
            [this, e] {
              ++seen.aboutToPress;
              EXPECT_TRUE(e->HeldDevice().has_value());
              EXPECT_EQ(e->CurrentPhase(), Phase::Idle);
            },
            [this, e, command] {
              ++seen.presses;
              if (command != nullptr) (e->*command)();
            },
            [this](const char* what, int percent) {
              seen.lines.push_back(std::string(what) + " " + std::to_string(percent));
            },
            [this](const engine::UpdateOutcome& o) { seen.outcomes.push_back(o); }});
  }
  Seen seen;
};

// Armed with nothing held, the follower waits; the engine's signal alone does not make it press
// while the engine's own state does not offer the command. Once a device is held and the
// command offered, it presses once, and follows that update to its outcome, with a line at each
// tenth of the MCU image and of the DSP download and none for the parameter exchange.
TEST_F(UpdateFollowerTest, PressesOnceOfferedAndFollowsTheUpdateToItsOutcome) {
  app::TfmIsp& w = MakeWindow();
  RunFor(20);
  auto follower = Follow(&engine::Offers::start, &engine::UpdateEngine::StartUpdate);
  follower->Arm();
  EXPECT_TRUE(follower->Armed());
  engine::Offers claimed;
  claimed.start = true;
  emit w.engine->offersChanged(claimed);  // nothing held: the engine's getters say otherwise
  EXPECT_EQ(seen.presses, 0);
  EXPECT_FALSE(follower->Running());

  sim::SimConfig config;
  config.zeroLatency = true;
  PlugSim(false, config);
  ASSERT_TRUE(RunUntil([&] { return seen.presses > 0; }));
  EXPECT_EQ(seen.aboutToPress, 1);
  EXPECT_EQ(seen.presses, 1);
  EXPECT_FALSE(follower->Armed());
  EXPECT_TRUE(follower->Running());
  follower->Arm();  // ignored while the pressed update runs
  EXPECT_FALSE(follower->Armed());

  ASSERT_TRUE(RunUntil([&] { return !seen.outcomes.empty(); }, 30000));
  RunFor(200);
  ASSERT_EQ(seen.outcomes.size(), 1u);
  EXPECT_TRUE(seen.outcomes[0].ok()) << seen.outcomes[0].text.toStdString();
  EXPECT_FALSE(follower->Running());
  EXPECT_EQ(seen.presses, 1) << "no second press without a second Arm";
  // The small image has three steps of progress (150 bytes, a maximum of 150 / 56 + 1); the
  // small DSP program 8 chunks after chunk 0.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"mcu 30", "mcu 60", "mcu 100", "dsp 10",
                                                  "dsp 20", "dsp 30", "dsp 50", "dsp 60",
                                                  "dsp 70", "dsp 80", "dsp 100"}));
}

// The follower's update superseded by a command given directly: the follower reports its own
// update as superseded, and not the outcome of the command that took over.
TEST_F(UpdateFollowerTest, ReportsItsOwnUpdateSupersededAndNotTheNextOne) {
  sim::SimConfig config;
  config.zeroLatency = true;
  PlugSim(false, config);
  app::TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  auto follower = Follow(&engine::Offers::security, &engine::UpdateEngine::ExchangeParameters);
  follower->Arm();
  ASSERT_EQ(seen.presses, 1);
  ASSERT_EQ(w.engine->CurrentPhase(), Phase::ParameterExchange);
  w.engine->DownloadDsp();
  ASSERT_EQ(seen.outcomes.size(), 1u);
  EXPECT_EQ(seen.outcomes[0].kind, engine::OutcomeKind::Superseded);
  EXPECT_EQ(seen.outcomes[0].phase, Phase::ParameterExchange);
  EXPECT_FALSE(follower->Running());
  ASSERT_TRUE(WaitForOutcomes(2));
  RunFor(100);
  EXPECT_TRUE(outcomes[1].ok());
  EXPECT_EQ(outcomes[1].phase, Phase::DspDownload);
  EXPECT_EQ(seen.outcomes.size(), 1u);
  EXPECT_TRUE(seen.lines.empty()) << "the download's progress is not the follower's";
}

// Armed while another update runs, the follower waits for that update to end and for its
// command to be offered again; it reports only the outcome of the update it pressed.
TEST_F(UpdateFollowerTest, ArmedDuringAnotherUpdateReportsOnlyItsOwn) {
  sim::SimConfig config;
  config.zeroLatency = true;
  PlugSim(false, config);
  app::TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  auto follower = Follow(&engine::Offers::security, &engine::UpdateEngine::ExchangeParameters);

  w.engine->DownloadDsp();  // not the follower's
  ASSERT_EQ(w.engine->CurrentPhase(), Phase::DspDownload);
  follower->Arm();
  EXPECT_EQ(seen.presses, 0) << "not offered while an update runs";
  ASSERT_TRUE(WaitForOutcomes(1));
  ASSERT_TRUE(outcomes[0].ok());
  ASSERT_TRUE(RunUntil([&] { return seen.presses == 1; }));
  EXPECT_TRUE(seen.outcomes.empty()) << "the download was not the follower's";
  EXPECT_TRUE(seen.lines.empty()) << "nor its progress";
  EXPECT_TRUE(follower->Running());

  // The follower's own exchange (and the download and closing exchange that follow it) ends ok.
  ASSERT_TRUE(RunUntil([&] { return !seen.outcomes.empty(); }, 30000));
  RunFor(100);
  ASSERT_EQ(seen.outcomes.size(), 1u);
  EXPECT_TRUE(seen.outcomes[0].ok());
  EXPECT_EQ(seen.outcomes[0].phase, Phase::Finishing);
  EXPECT_EQ(outcomes.size(), 2u);
}

// A press the engine refuses before anything is sent (the synthetic payloads on a real bus)
// reports that outcome at once, and the follower is free again.
TEST_F(UpdateFollowerTest, RefusedPressReportsItsOutcome) {
  auto device = PlugDevice(kRunProduct);
  MakeWindow(&SmallTables(), /*allowSynthetic=*/false);
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  auto follower = Follow(&engine::Offers::start, &engine::UpdateEngine::StartUpdate);
  follower->Arm();
  EXPECT_EQ(seen.presses, 1);
  ASSERT_EQ(seen.outcomes.size(), 1u);
  EXPECT_EQ(seen.outcomes[0].kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(seen.outcomes[0].reason, engine::EndReason::Refused);
  EXPECT_FALSE(follower->Running());
  EXPECT_FALSE(follower->Armed());
  RunFor(200);
  EXPECT_EQ(WriteCount(), 0u);
  EXPECT_EQ(seen.presses, 1);
}

// Disarmed before the command is offered, the follower never presses.
TEST_F(UpdateFollowerTest, DisarmedFollowerDoesNotPress) {
  MakeWindow();
  auto follower = Follow(&engine::Offers::start, nullptr);
  follower->Arm();
  follower->Disarm();
  auto device = PlugDevice(kUpdateProduct);
  ASSERT_TRUE(WaitForPanel1("Detect Update HID"));
  ASSERT_TRUE(window->btnStartProgram->isEnabled());
  RunFor(100);
  EXPECT_EQ(seen.aboutToPress, 0);
  EXPECT_EQ(seen.presses, 0);
}

}  // namespace
}  // namespace varnel::testing
