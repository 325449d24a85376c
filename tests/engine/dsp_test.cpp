// The DSP download against the simulated firmware, through the engine's interface: Dsp Prog by
// hand with no key yet and with the last key, what the device receives and what the progress
// bar and captions show, the stall limit, a device that leaves before the first chunk, and Dsp
// Prog where there is no running firmware. The chunks' framing and scrambling are the
// download's own (machines_test.cpp).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/limits.h"
#include "engine/texts.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using engine::ConnectionState;
using engine::EndReason;
using engine::MessageDialogs;
using engine::Offers;
using engine::Phase;
using engine::UpdateEngine;

constexpr Offers kAll{true, true, true, true};

class DspTest : public EngineFixture {
 protected:
  UpdateEngine& StartRunMode(Options options = Options{.manualTimers = {"tmDeadline"}}) {
    UpdateEngine& w = MakeEngine(std::move(options));
    PlugSim(false);
    EXPECT_TRUE(WaitForConnection(ConnectionState::Run));
    return w;
  }
  static bool PressDsp(UpdateEngine& w) {
    return Press(w, &Offers::dsp, &UpdateEngine::DownloadDsp);
  }
};

// Dsp Prog by hand sends chunks 0 to imageLength / 32, each once and in order, scrambled with
// the last key the engine took: before any exchange none (the device, which unscrambles with
// its own key, then holds the image XOR its key), after an exchange with a unit of the same key
// that key (the device holds the image). The progress bar counts the chunks and goes back to 0,
// the caption counts them, the end restores the idle look and offers everything again, and no
// closing exchange follows.
TEST_F(DspTest, ByHandWithTheLastKey) {
  const std::vector<std::uint8_t> image = ExpectedDspMemory(SmallTables());
  const int lastChunk = static_cast<int>(image.size() / 32) - 1;
  for (const bool keyTaken : {false, true}) {
    SCOPED_TRACE(keyTaken ? "after an exchange" : "no key yet");
    UpdateEngine& w = StartRunMode();
    if (keyTaken) {
      // An exchange (and the download and closing that follow it) on this unit; then the unit
      // comes back afresh, its program memory cleared.
      ASSERT_TRUE(Press(w, &Offers::security, &UpdateEngine::ExchangeParameters));
      ASSERT_TRUE(WaitForOutcomes(1, 10000));
      ASSERT_TRUE(record.outcomes[0].ok());
      sim.reset();
      ASSERT_TRUE(RunUntil([&] { return !w.HeldDevice(); }));
      PlugSim(false);
      ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
      record.outcomes.clear();
      dialogs.entries.clear();
    }
    view.progressValues.clear();
    ASSERT_TRUE(PressDsp(w));
    EXPECT_EQ(w.CurrentPhase(), Phase::DspDownload);
    EXPECT_EQ(w.CurrentOffers(), Offers{});
    EXPECT_EQ(w.StatusBarColor(), engine::StatusColor::clRed);
    EXPECT_EQ(w.StepCaption(), QStringLiteral("Dsp Program"));
    ASSERT_TRUE(WaitForOutcomes(1, 10000));
    ASSERT_TRUE(record.outcomes[0].ok());

    const std::vector<sim::LoggedRequest> chunks = FramedRequests(*sim, 0x53);
    ASSERT_EQ(chunks.size(), image.size() / 32);
    for (std::size_t k = 0; k < chunks.size(); ++k) {
      ASSERT_GT(chunks[k].report.size(), 8u);
      EXPECT_EQ(chunks[k].report[7] * 256 + chunks[k].report[8], static_cast<int>(k)) << k;
    }
    const std::uint32_t key = keyTaken ? 0 : sim->DeviceKey();
    const std::vector<std::uint8_t> memory = sim->DspMemory();
    ASSERT_GE(memory.size(), image.size());
    for (std::size_t i = 0; i < image.size(); ++i) {
      ASSERT_EQ(memory[i] ^ static_cast<std::uint8_t>(key >> (8 * (i % 4))), image[i]) << i;
    }
    EXPECT_EQ(w.Progress().Maximum(), lastChunk);
    std::vector<int> expected;
    for (int k = 1; k <= lastChunk; ++k) expected.push_back(k);
    expected.push_back(0);
    EXPECT_EQ(view.progressValues, expected);
    EXPECT_EQ(w.StepCaption(), QLatin1String(engine::texts::kDspProgrammingStep) +
                                   QString::number(lastChunk));
    ExpectIdle(w);
    EXPECT_EQ(w.CurrentOffers(), kAll);
    RunFor(200);
    const std::vector<int> codes = FramedCodes(*sim);
    EXPECT_EQ(codes.back(), 0x53) << "no closing exchange follows";
    EXPECT_TRUE(dialogs.entries.empty());
    DestroyEngine();
    sim.reset();
    record = EngineRecord{};
  }
}

// No acknowledgement within the stall limit (counted from the last one): the download ends with
// its error, the channel released, the progress back at 0, everything offered again; a new Dsp
// Prog then completes.
TEST_F(DspTest, StallLimit) {
  UpdateEngine& w = StartRunMode();
  // Framed commands: 1 = 0x10, 2 = chunk 0, 3 = chunk 1, 4 = chunk 2 (never acknowledged).
  ASSERT_TRUE(SimFault("no-reply-run:4"));
  ASSERT_TRUE(PressDsp(w));
  ASSERT_TRUE(RunUntil([&] { return FramedRequests(*sim, 0x53).size() == 3; }));
  RunFor(100);
  ASSERT_TRUE(record.outcomes.empty());
  timers->Advance(engine::limits::kDspStallMs - 1);
  RunFor(50);
  EXPECT_TRUE(record.outcomes.empty()) << "cut off before its limit";
  timers->Advance(1);

  ASSERT_EQ(record.outcomes.size(), 1u);
  EXPECT_EQ(record.outcomes[0].reason, EndReason::NoReply);
  EXPECT_EQ(record.outcomes[0].phase, Phase::DspDownload);
  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QStringLiteral("Dsp Program Error !!"));
  EXPECT_EQ(FramedRequests(*sim, 0x53).size(), 3u);
  ExpectIdle(w);
  EXPECT_EQ(w.Progress().Value(), 0);
  EXPECT_EQ(w.CurrentOffers(), kAll);

  ASSERT_TRUE(PressDsp(w));
  ASSERT_TRUE(WaitForOutcomes(2, 10000));
  EXPECT_TRUE(record.outcomes[1].ok());
  EXPECT_EQ(dialogs.entries.size(), 1u);
}

// The device leaves before the first chunk: the download ends at once with its error, and the
// tick that was to send the first chunk sends nothing.
TEST_F(DspTest, DeviceGoneBeforeTheFirstChunk) {
  UpdateEngine& w = StartRunMode(Options{.manualTimers = {"tmDeadline", "tmDspProgram"}});
  ASSERT_TRUE(PressDsp(w));
  sim->Unplug();
  ASSERT_TRUE(WaitForOutcomes(1));
  EXPECT_EQ(record.outcomes[0].kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(record.outcomes[0].reason, EndReason::DeviceLeft);
  EXPECT_EQ(record.outcomes[0].phase, Phase::DspDownload);
  EXPECT_FALSE(timers->Fire("tmDspProgram")) << "the first chunk is no longer due";
  RunFor(200);
  ExpectIdle(w);
  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("Dsp Program Error !!")});
  EXPECT_TRUE(FramedRequests(*sim, 0x53).empty());
  EXPECT_EQ(w.CurrentOffers(), Offers{});
}

// Dsp Prog needs the running firmware: it is not offered with no device or with the updater
// held, and a button that presses it only when offered sends nothing. (Before, the command given
// with the updater held still opened a channel and sent 0x10 to it; offers are now derived.)
TEST_F(DspTest, NotOfferedWithoutTheRunningFirmware) {
  {
    UpdateEngine& w = MakeEngine();
    RunFor(100);
    EXPECT_FALSE(w.CurrentOffers().dsp);
    EXPECT_FALSE(PressDsp(w));
    w.DownloadDsp();  // given anyway: there is nothing to download to
    EXPECT_EQ(w.CurrentPhase(), Phase::Idle);
    EXPECT_TRUE(record.outcomes.empty());
    ExpectIdle(w);
    DestroyEngine();
  }
  auto device = PlugDevice(kUpdateProduct);
  UpdateEngine& w = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  EXPECT_FALSE(w.CurrentOffers().dsp);
  EXPECT_FALSE(PressDsp(w));
  RunFor(200);
  EXPECT_EQ(WriteCount(), 0u);
  EXPECT_EQ(w.CurrentPhase(), Phase::Idle);
}

}  // namespace
}  // namespace varnel::testing
