// The DSP download against the simulated firmware: Dsp Prog by hand, the chunks and their
// scrambling, the progress bar and captions, the end actions, the stall limit, and the click
// with no device or with the updater held.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"
#include "usb/lusb_proc.h"

namespace varnel::testing {
namespace {

using engine::MessageDialogs;
using engine::UpdateEngine;

class DspTest : public EngineFixture {
 protected:
  UpdateEngine& StartRunMode() {
    UpdateEngine& w = MakeEngine();
    QObject::connect(&w, &UpdateEngine::dspDownloadEnded, [this] { ++ended; });
    QObject::connect(&w, &UpdateEngine::progressValueChanged,
                     [this](int v) { values.push_back(v); });
    PlugSim(false);
    EXPECT_TRUE(WaitForConnection(engine::ConnectionState::Run));
    return w;
  }
  static bool PressDsp(UpdateEngine& w) {
    return Press(w, &engine::Offers::dsp, &UpdateEngine::DownloadDsp);
  }
  int ended = 0;
  std::vector<int> values;
};

// By hand, before any exchange: the key is 0, so the chunks carry the image bytes unchanged
// (the device, which unscrambles with its own key, holds image XOR key). Chunks 0 to
// imageLength / 32 go out, the progress counts them, and the end restores the idle look; the
// automation's tick that follows does nothing.
TEST_F(DspTest, ByHandWithoutAKey) {
  UpdateEngine& w = StartRunMode();
  ASSERT_TRUE(PressDsp(w));
  EXPECT_FALSE(w.CurrentOffers().dsp);
  EXPECT_FALSE(w.CurrentOffers().mcu);
  EXPECT_EQ(w.StatusBarColor(), engine::StatusColor::clRed);
  EXPECT_EQ(w.StepCaption(), QStringLiteral("Dsp Program"));
  ASSERT_TRUE(RunUntil([&] { return ended == 1; }, 5000));

  const std::vector<std::uint8_t> image = ExpectedDspMemory(SmallTables());
  const std::int32_t lastChunk = static_cast<std::int32_t>(image.size() / 32) - 1;
  EXPECT_EQ(w.dspChunkCount, lastChunk);
  EXPECT_EQ(w.Progress().Maximum(), lastChunk);
  EXPECT_EQ(w.StepCaption(), QStringLiteral("Dsp Progrmming ") + QString::number(lastChunk));
  const std::vector<sim::LoggedRequest> chunks = FramedRequests(*sim, 0x53);
  ASSERT_EQ(chunks.size(), image.size() / 32);
  const std::uint32_t key = sim->DeviceKey();
  const std::vector<std::uint8_t> memory = sim->DspMemory();
  for (std::size_t i = 0; i < image.size(); ++i) {
    ASSERT_EQ(memory[i] ^ static_cast<std::uint8_t>(key >> (8 * (i % 4))), image[i]) << i;
  }
  // Positions 1 to the last chunk, then back to 0.
  std::vector<int> expected;
  for (int k = 1; k <= lastChunk; ++k) expected.push_back(k);
  expected.push_back(0);
  EXPECT_EQ(values, expected);

  EXPECT_EQ(w.StatusBarColor(), engine::StatusColor::clBtnFace);
  EXPECT_EQ(w.StatusText(), QStringLiteral("Disconnect"));
  EXPECT_TRUE(w.CurrentOffers().dsp);
  EXPECT_TRUE(w.CurrentOffers().mcu);
  // A download started by hand is the whole update: no stage follows it.
  EXPECT_EQ(w.CurrentPhase(), engine::Phase::Idle);
  EXPECT_FALSE(w.tmRunStep.isActive());
  RunFor(200);
  EXPECT_TRUE(FramedRequests(*sim, 0x12).empty());
  EXPECT_TRUE(FramedRequests(*sim, 0x04).empty());
  EXPECT_TRUE(dialogs.entries.empty());
  EXPECT_NE(w.usbProc, nullptr) << "the channel stays for the closing exchange";
}

// No acknowledgement within the stall limit: error, channel released, buttons back, idle; a new
// Dsp Prog then completes. The limit is 10 s; the test shortens it.
TEST_F(DspTest, StallLimit) {
  UpdateEngine& w = StartRunMode();
  EXPECT_EQ(w.phaseLimits.dspStallMs, 10000);
  // Well above the few hundred milliseconds a sanitizer may hold every thread at once.
  w.phaseLimits.dspStallMs = 1000;
  std::string error;
  // Framed commands: 1 = 0x10, 2 = chunk 0, 3 = chunk 1, 4 = chunk 2 (never acknowledged).
  ASSERT_TRUE(sim->AddFault("no-reply-run:4", &error)) << error;
  ASSERT_TRUE(PressDsp(w));
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }, 8000));
  RunFor(1200);  // the watch fires once

  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QStringLiteral("Dsp Program Error !!"));
  EXPECT_EQ(FramedRequests(*sim, 0x53).size(), 3u);
  ExpectIdle(w);
  EXPECT_EQ(w.Progress().Value(), 0);
  EXPECT_TRUE(w.CurrentOffers().dsp);
  EXPECT_TRUE(w.CurrentOffers().mcu);
  EXPECT_EQ(ended, 0);

  // A download that keeps getting acknowledgements is never cut off: 769 replies of at least
  // 1 ms each take longer than this limit, which is still far above one gap between two
  // acknowledgements (also under the sanitizers on a loaded machine).
  w.phaseLimits.dspStallMs = 500;
  ASSERT_TRUE(PressDsp(w));
  ASSERT_TRUE(RunUntil([&] { return ended == 1; }, 10000));
  RunFor(300);
  EXPECT_EQ(dialogs.entries.size(), 1u);
  EXPECT_FALSE(w.tmDeadline.isActive());
}

// The device leaves before the first chunk: the download did not complete and the user is told;
// the tick finds no channel, builds and sends nothing, and the engine stays idle.
TEST_F(DspTest, DeviceGoneBeforeTheFirstChunk) {
  UpdateEngine& w = StartRunMode();
  w.phaseLimits.dspStallMs = 150;
  ASSERT_TRUE(PressDsp(w));
  w.tmDspProgram.stop();  // the tick comes after the unplug
  sim->Unplug();
  ASSERT_TRUE(RunUntil([&] { return w.hidDevice == nullptr; }, 5000));
  w.tmDspProgramTimer();
  RunFor(300);
  ExpectIdle(w);
  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("Dsp Program Error !!")});
  EXPECT_TRUE(FramedRequests(*sim, 0x53).empty());
  EXPECT_FALSE(w.tmDeadline.isActive());
}

// With no device the command does nothing; with the updater held it still opens a channel and
// sends code 0x10 framed.
TEST_F(DspTest, CommandWithoutARunningDevice) {
  {
    UpdateEngine& w = MakeEngine();
    w.DownloadDsp();
    EXPECT_EQ(w.usbProc, nullptr);
    EXPECT_FALSE(w.tmDspProgram.isActive());
    EXPECT_EQ(w.StatusBarColor(), engine::StatusColor::clBtnFace);
    DestroyEngine();
  }
  auto device = PlugDevice(kUpdateProduct);
  UpdateEngine& w = MakeEngine();
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Update));
  w.DownloadDsp();
  EXPECT_NE(w.usbProc, nullptr);
  EXPECT_TRUE(w.tmDspProgram.isActive());
  ASSERT_TRUE(RunUntil([&] { return WriteCount() == 1; }, 2000));
  const std::vector<std::uint8_t> hello{0x00, 0x10, 0x02, 0x00, 0x01, 0x01, 0x10, 0x10, 0x03, 0x11};
  const std::vector<std::uint8_t> written = Writes()[0];
  EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.begin() + 10), hello);
}

}  // namespace
}  // namespace varnel::testing
