// The whole update against the simulated device on the virtual bus: the one-button chain from
// either mode and in both report styles, the built-in payloads once, two updates in a row (with
// and without a replug), a device that answers twice, unplugs and silences at every stage, and
// the end of the chain when the device has already gone. Every update ends with one outcome, and
// every failure leaves a window from which Start Program completes the update. Deadlines run out
// when a test moves the engine's clock on (ManualTimers), never by waiting.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QProgressBar>
#include <QPushButton>

#include "tests/app/workflow_fixture.h"

namespace varnel::testing {
namespace {

using engine::MessageDialogs;
using app::TfmIsp;

const QString kRunHid = QStringLiteral("Detect Run HID");
const QString kUpdateHid = QStringLiteral("Detect Update HID");
const QString kProgramOk = QStringLiteral(" Program OK !! ");

sim::SimConfig Config(sim::ReportStyle style = sim::ReportStyle::Streaming) {
  sim::SimConfig c;
  c.style = style;
  return c;
}

std::vector<std::uint8_t> Prefix(const std::vector<std::uint8_t>& bytes, std::size_t n) {
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size()))};
}

class UpdateTest : public AppFixture {
 protected:
  // The window on `tables` and the device plugged in the given mode, held by the window; the
  // engine's timers named in `manual` move only when the test says.
  TfmIsp& Start(bool inUpdater, sim::SimConfig config = Config(),
                const images::ImageTables* tables = &SmallTables(),
                std::set<std::string> manual = {}) {
    WindowOptions options;
    options.tables = tables;
    options.manualTimers = std::move(manual);
    TfmIsp& w = MakeWindow(options);
    PlugSim(inUpdater, std::move(config));
    EXPECT_TRUE(WaitForPanel1(inUpdater ? kUpdateHid : kRunHid));
    return w;
  }

  // Waits until `count` updates have ended ok.
  bool WaitForProgramOk(int count = 1, int timeoutMs = 20000) {
    return RunUntil([&] { return OkOutcomes() >= count; }, timeoutMs);
  }

  // What a completed update leaves on the device and in the window. The device unscrambles the
  // DSP program with the key it derived from its own records: the program arriving whole shows
  // that the window's key was the device's.
  void ExpectDeviceUpdated(const images::ImageTables& tables) {
    const std::vector<std::uint8_t> mcu = ExpectedMcuImage(tables);
    EXPECT_EQ(Prefix(sim->McuFlash(), mcu.size()), mcu);
    const std::vector<std::uint8_t> dsp = ExpectedDspMemory(tables);
    EXPECT_EQ(Prefix(sim->DspMemory(), dsp.size()), dsp);
    // Code 4 follows the closed dialog; the device starts its DSP only on a whole program.
    EXPECT_TRUE(RunUntil([&] { return sim->DspRunning(); }, 2000));
    EXPECT_EQ(window->engine->CurrentPhase(), engine::Phase::Idle);
    EXPECT_TRUE(sim->Refusals().empty()) << sim->Refusals().front().reason;
    ASSERT_FALSE(outcomes.empty());
    const engine::UpdateOutcome& last = outcomes.back();
    EXPECT_TRUE(last.ok());
    EXPECT_EQ(last.phase, engine::Phase::Finishing);
    EXPECT_EQ(last.text, kProgramOk);
  }

  // The channel stays after a completed update, at rest with its keep-alive on again: the
  // firmware gets `count` more keep-alives (0x12) within their 3 s interval.
  bool KeepAlivesFollow(std::size_t count = 1) {
    const std::size_t before = FramedRequests(*sim, 0x12).size();
    return RunUntil([&] { return FramedRequests(*sim, 0x12).size() >= before + count; },
                    static_cast<int>(count) * 3000 + 4000);
  }
};

// ---- the whole chain ----

struct ChainCase {
  const char* name;
  sim::ReportStyle style;
  bool inUpdater;
  bool startButton;  // Start Program; otherwise Mcu Prog alone
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class ChainTest : public UpdateTest, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(ChainTest, EndsWithProgramOkAndBothImagesOnTheDevice) {
  const ChainCase& c = GetParam();
  TfmIsp& w = Start(c.inUpdater, Config(c.style));
  if (c.startButton) {
    ASSERT_TRUE(w.btnStartProgram->isEnabled());
    w.btnStartProgram->click();
    EXPECT_FALSE(w.btnStartProgram->isEnabled());
  } else {
    if (w.bnMcuProgram->isEnabled()) {
      w.bnMcuProgram->click();
    } else {
      w.bnMcuProgramClick();  // disabled in update mode: pressed from code
    }
  }
  ASSERT_TRUE(WaitForProgramOk()) << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();

  ASSERT_EQ(outcomes.size(), 1u);
  ASSERT_EQ(dialogs.entries.size(), 1u) << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Information);
  EXPECT_EQ(dialogs.entries[0].text, kProgramOk);
  ExpectDeviceUpdated(SmallTables());
  // The reset-to-updater command goes only to a running device.
  EXPECT_EQ(FramedRequests(*sim, 0x08).size(), c.inUpdater ? 0u : 1u);
  // Eleven parameter requests, code 0x1A once, then the closing 0x12 and 4.
  EXPECT_EQ(FramedRequests(*sim, 0xA8).size(), 11u);
  EXPECT_EQ(FramedRequests(*sim, 0x1A).size(), 1u);
  EXPECT_EQ(FramedRequests(*sim, 0x04).size(), 1u);
  // Back to the idle look; the channel stays, with its keep-alive on again.
  EXPECT_EQ(w.StatusBarColor(), TfmIsp::StatusColor::clBtnFace);
  EXPECT_EQ(w.Panel0(), QStringLiteral("Disconnect"));
  EXPECT_EQ(w.pbProgress->value(), 0);
  EXPECT_TRUE(w.bnMcuProgram->isEnabled());
  EXPECT_TRUE(w.bnDspPorgram->isEnabled());
  EXPECT_TRUE(KeepAlivesFollow()) << "the channel's keep-alive runs again";
  EXPECT_EQ(outcomes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Chain, ChainTest,
    // Both modes, both report styles, both buttons.
    ::testing::Values(ChainCase{"RunModeStreaming", sim::ReportStyle::Streaming, false, true},
                      ChainCase{"RunModeSingleMcuProgAlone", sim::ReportStyle::Single, false, false},
                      ChainCase{"UpdateModeStreamingMcuProgAlone", sim::ReportStyle::Streaming,
                                true, false},
                      ChainCase{"UpdateModeSingle", sim::ReportStyle::Single, true, true}),
    [](const ::testing::TestParamInfo<ChainCase>& p) { return std::string(p.param.name); });

// The built-in payloads, once: 1051 program packets and 769 DSP chunks, with the progress bar's
// maximum and last position in each phase.
TEST_F(UpdateTest, BuiltInPayloadsEndToEnd) {
  const images::ImageTables& tables = images::BuiltinTables();
  // Streamed copies every 4 ms instead of every frame: the same protocol with less traffic for
  // the window to drop over 1051 reply gates (the test runs under the sanitizers too).
  sim::SimConfig config = Config();
  config.repeatInterval = sim::Ms{4};
  TfmIsp& w = Start(false, config, &tables);
  std::vector<std::pair<int, int>> progress;  // (value, maximum) at every change
  QObject::connect(w.pbProgress, &QProgressBar::valueChanged,
                   [&](int v) { progress.emplace_back(v, w.pbProgress->maximum()); });
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk(1, 120000)) << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
  ExpectDeviceUpdated(tables);

  const auto imageLength = static_cast<int>(ExpectedMcuImage(tables).size());
  const int packets = (imageLength - 48 + 55) / 56;
  EXPECT_EQ(sim->GetCounters().programPackets, static_cast<std::uint64_t>(packets));
  const std::vector<sim::LoggedRequest> chunks = FramedRequests(*sim, 0x53);
  ASSERT_EQ(chunks.size(), 769u);
  for (std::size_t k = 0; k < chunks.size(); ++k) {
    ASSERT_EQ((chunks[k].report[7] << 8) | chunks[k].report[8], static_cast<int>(k));
  }

  // The highest position of each phase, with the maximum it was shown against.
  std::pair<int, int> ispTop{0, 0};
  std::pair<int, int> dspTop{0, 0};
  for (const auto& p : progress) {
    auto& top = p.second == 768 ? dspTop : ispTop;
    top = std::max(top, p);
  }
  EXPECT_EQ(ispTop, std::make_pair(packets, imageLength / 56 + 1));
  EXPECT_EQ(dspTop, std::make_pair(768, 768));
  EXPECT_EQ(w.pbProgress->value(), 0);
}

// A second update after a completed one, on another device: the steps before Start Program wait
// 200 ms (imageOffset is left at the image's end), and the words read are the new device's.
TEST_F(UpdateTest, TwoUpdatesInARow) {
  TfmIsp& w = Start(true);
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk());
  const auto firstLog = Requests(*sim, sim::Mode::Updater);

  sim.reset();  // the first device leaves
  ASSERT_TRUE(WaitForPanel1(QStringLiteral("No Device")));
  sim::SimConfig second = Config();
  second.deviceId = 0x0BADF00D;
  second.config0 = 0x11223344;
  second.config1 = 0x55667788;
  PlugSim(true, second);
  ASSERT_TRUE(WaitForPanel1(kUpdateHid));
  ASSERT_TRUE(w.btnStartProgram->isEnabled());
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk(2));
  ExpectDeviceUpdated(SmallTables());
  ASSERT_EQ(outcomes.size(), 2u);
  ASSERT_TRUE(outcomes[1].updater.has_value());
  EXPECT_EQ(outcomes[1].updater->deviceId, 0x0BADF00Du);
  EXPECT_EQ(outcomes[1].updater->config0, 0x11223344u);
  EXPECT_EQ(outcomes[1].updater->config1, 0x55667788u);
  EXPECT_NE(outcomes[0].updater, outcomes[1].updater);

  // Gaps between the requests of steps 2 to 7 (Connect .. Sync Program).
  const auto stepGaps = [](const std::vector<sim::LoggedRequest>& log) {
    std::vector<long long> gaps;
    for (std::size_t i = 1; i < 6 && i < log.size(); ++i) {
      gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(log[i].time -
                                                                           log[i - 1].time)
                         .count());
    }
    std::sort(gaps.begin(), gaps.end());
    return gaps;
  };
  const auto first = stepGaps(firstLog);
  const auto later = stepGaps(Requests(*sim, sim::Mode::Updater));
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(later.size(), 5u);
  EXPECT_LT(first[2], 150) << "the first update waits 20 ms after each step";
  EXPECT_GE(later.front(), 195) << "after a completed update the steps wait 200 ms";
}

// The update is over once code 4, the last command, has been written: Start Program is offered
// again at once, the channel comes back to rest after code 4 (which gets no reply) and its
// keep-alive runs; the same device, still plugged in, then takes a second update.
TEST_F(UpdateTest, ReadyForTheNextUpdateWithoutAReplug) {
  TfmIsp& w = Start(true);
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk());
  EXPECT_TRUE(w.btnStartProgram->isEnabled());
  ASSERT_TRUE(RunUntil([&] { return !FramedRequests(*sim, 0x04).empty(); }, 2000));
  EXPECT_TRUE(KeepAlivesFollow(2)) << "keep-alive packets go out and are answered";
  EXPECT_TRUE(dialogs.entries.size() == 1u);
  EXPECT_EQ(outcomes.size(), 1u);

  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk(2, 30000)) << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
  EXPECT_EQ(dialogs.Texts(), (QStringList{kProgramOk, kProgramOk}));
  ExpectDeviceUpdated(SmallTables());
  EXPECT_EQ(outcomes.size(), 2u);
  EXPECT_TRUE(w.btnStartProgram->isEnabled());
}

// A device that answers a command twice (the parameter exchange's first command, and a DSP
// chunk): each copy advances the channel's queue as a reply would, and still every command the
// window hands over reaches the device once, in order: code 0x1A, every parameter request and
// every chunk.
TEST_F(UpdateTest, DeviceThatAnswersTwiceLosesNoCommand) {
  TfmIsp& w = Start(true);
  std::string error;
  // Framed commands once the device runs its firmware again: 1 = 0x10, 2 = record 0, 3 = 0x1A,
  // 4 to 13 = records 1 to 10, 14 = 0x10 of the download, 15 = chunk 0, 16 = chunk 1.
  ASSERT_TRUE(sim->AddFault("double-reply:1", &error)) << error;
  ASSERT_TRUE(sim->AddFault("double-reply:16", &error)) << error;
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk()) << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
  ASSERT_TRUE(RunUntil([&] { return sim->DspRunning(); }, 2000));

  std::vector<int> order;
  for (const sim::LoggedRequest& r : Requests(*sim, sim::Mode::Run)) {
    const int code = r.report[6];
    order.push_back(code == 0xA8   ? 0xA800 + r.report[7]
                    : code == 0x53 ? 0x5300 + ((r.report[7] << 8) | r.report[8])
                                   : code);
  }
  std::vector<int> expected{0x10, 0xA800, 0x1A};
  for (int n = 1; n <= 10; ++n) expected.push_back(0xA800 + n);
  expected.push_back(0x10);
  for (int k = 0; k <= 8; ++k) expected.push_back(0x5300 + k);
  expected.push_back(0x12);
  expected.push_back(0x04);
  EXPECT_EQ(order, expected);
  ExpectDeviceUpdated(SmallTables());
}

// ---- the device leaves in the middle ----

struct UnplugCase {
  const char* name;
  bool startsAsUpdater;
  const char* fault;          // where the device leaves (and stays away until plugged in again)
  std::uint64_t departures;   // the fault's departure, counting those of the update itself
  const char* text;           // the error of the step that was cut off
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

class UnplugTest : public UpdateTest, public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(UnplugTest, TellsTheUpdateFailedAndTheNextOneSucceeds) {
  const UnplugCase& c = GetParam();
  TfmIsp& w = Start(c.startsAsUpdater, Config(), &SmallTables(), {"tmDeadline"});
  std::string error;
  ASSERT_TRUE(sim->AddFault(c.fault, &error)) << error;
  w.btnStartProgram->click();
  ASSERT_TRUE(RunUntil(
      [&] {
        return sim->CurrentMode() == sim::Mode::Absent &&
               sim->GetCounters().departures == c.departures;
      },
      20000));
  ASSERT_TRUE(RunUntil([&] { return !w.engine->HeldDevice().has_value(); }));
  RunFor(150);  // timers armed before the unplug run out harmlessly

  ExpectIdle(w);
  EXPECT_EQ(w.Panel1(), QStringLiteral("No Device"));
  EXPECT_EQ(w.pbProgress->value(), 0);
  EXPECT_FALSE(w.bnDspPorgram->isEnabled());
  EXPECT_FALSE(w.btnStartProgram->isEnabled());
  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle);
  EXPECT_FALSE(timers->IsActive("tmDeadline"));
  ASSERT_EQ(dialogs.entries.size(), 1u) << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QLatin1String(c.text));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(outcomes[0].reason, engine::EndReason::DeviceLeft) << engine::ReasonName(outcomes[0].reason);
  EXPECT_EQ(outcomes[0].text, QLatin1String(c.text));
  EXPECT_EQ(OkOutcomes(), 0);

  // Back as it left: the updater with an unfinished image, or the running firmware. Start
  // Program is offered and runs the whole update.
  sim->PlugIn();
  ASSERT_TRUE(WaitForPanel1(c.startsAsUpdater ? kUpdateHid : kRunHid));
  RunFor(100);
  EXPECT_EQ(dialogs.entries.size(), 1u) << "nothing resumes by itself";
  EXPECT_EQ(outcomes.size(), 1u);
  ASSERT_TRUE(w.btnStartProgram->isEnabled());
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk()) << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
  ExpectDeviceUpdated(SmallTables());
  EXPECT_EQ(outcomes.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Unplug, UnplugTest,
    // Departures: the reset to the updater (from run mode), the updater's reset, then the fault.
    // Framed commands after the updater's reset: 1 = 0x10, 2 = record 0, 3 = 0x1A, 4 = record 1,
    // ..., 13 = record 10, 14 = 0x10 of the download, 15 to 23 = chunks 0 to 8, 24 = 0x12.
    ::testing::Values(
        UnplugCase{"DuringIsp", true, "leave-isp:9", 1, "Program Data Error !!"},
        UnplugCase{"DuringSecurityExchange", false, "leave-run:6", 3, "Dsp Program Error !!"},
        UnplugCase{"DuringDspDownload", false, "leave-dsp:4", 3, "Dsp Program Error !!"},
        UnplugCase{"DuringClosingExchange", false, "leave-run:24", 3, "Program End Error !!"}),
    [](const ::testing::TestParamInfo<UnplugCase>& p) { return std::string(p.param.name); });

// ---- the device falls silent, or does not come back ----

struct SilenceCase {
  const char* name;
  bool startsAsUpdater;
  const char* fault;
  engine::Phase silentIn;  // the phase whose deadline runs out
  const char* text;
  bool awayAfter;      // the device has to be plugged in again
  const char* panel1;  // what the window shows it holds once the error is shown
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.name; }

class SilenceTest : public UpdateTest, public ::testing::WithParamInterface<SilenceCase> {};

// Every wait for the device has a limit: when it runs out the step's error is shown, success is
// not claimed, nothing more is sent, nothing resumes by itself, and Start Program (after a
// replug where the device stayed away) completes the update. The test runs the limit out once
// the device has fallen silent in the phase.
TEST_P(SilenceTest, EndsWithTheStepsErrorAndTheNextUpdateSucceeds) {
  const SilenceCase& c = GetParam();
  TfmIsp& w = Start(c.startsAsUpdater, Config(), &SmallTables(), {"tmDeadline"});
  std::string error;
  ASSERT_TRUE(sim->AddFault(c.fault, &error)) << error;
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForPhase(c.silentIn)) << engine::PhaseName(w.engine->CurrentPhase());
  if (c.awayAfter) {
    ASSERT_TRUE(RunUntil([&] {
      return sim->CurrentMode() == sim::Mode::Absent && !w.engine->HeldDevice().has_value();
    }));
  }
  RunFor(700);  // the device has done what it does (left, kept quiet, stayed), the channel too
  ASSERT_TRUE(outcomes.empty()) << outcomes[0].text.toStdString();
  ASSERT_EQ(w.engine->CurrentPhase(), c.silentIn);
  ASSERT_TRUE(timers->Fire("tmDeadline"));
  RunFor(150);

  ASSERT_EQ(dialogs.entries.size(), 1u) << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QLatin1String(c.text));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(outcomes[0].reason, engine::EndReason::NoReply) << engine::ReasonName(outcomes[0].reason);
  EXPECT_EQ(outcomes[0].phase, c.silentIn);
  EXPECT_EQ(OkOutcomes(), 0);
  EXPECT_TRUE(FramedRequests(*sim, 0x04).empty());
  ExpectIdle(w);
  EXPECT_EQ(w.Panel1(), QLatin1String(c.panel1));
  EXPECT_EQ(!w.engine->HeldDevice().has_value(), c.awayAfter);
  EXPECT_EQ(w.btnStartProgram->isEnabled(), !c.awayAfter);
  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle);
  EXPECT_FALSE(timers->IsActive("tmDeadline"));
  const std::size_t sent = sim->RequestLog().size();
  RunFor(200);
  EXPECT_EQ(sim->RequestLog().size(), sent) << "nothing more reaches the device";

  if (c.awayAfter) {
    EXPECT_FALSE(w.btnStartProgram->isEnabled());
    sim->PlugIn();
  }
  ASSERT_TRUE(RunUntil([&] { return w.engine->HeldDevice().has_value() && w.btnStartProgram->isEnabled(); }));
  RunFor(300);
  EXPECT_EQ(sim->RequestLog().size(), sent) << "nothing resumes by itself";
  EXPECT_EQ(outcomes.size(), 1u);
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk()) << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
  ExpectDeviceUpdated(SmallTables());
  EXPECT_EQ(outcomes.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Silence, SilenceTest,
    // Framed commands after the updater's reset: 1 = 0x10, 2 = record 0.
    // An updater that ignores its reset stays held, and shows as held: the next Start Program
    // updates it.
    ::testing::Values(
        SilenceCase{"UpdaterNeverAppears", false, "no-return", engine::Phase::EnteringUpdater,
                    "ISP Start Error !!", true, "No Device"},
        SilenceCase{"FirmwareNeverReturns", true, "no-return", engine::Phase::ReturningToFirmware,
                    "Program End Error !!", true, "No Device"},
        SilenceCase{"UpdaterDoesNotLeave", true, "updater-stays",
                    engine::Phase::ReturningToFirmware, "Program End Error !!", false,
                    "Detect Update HID"},
        SilenceCase{"ParameterExchangeUnanswered", true, "no-reply-run:2",
                    engine::Phase::ParameterExchange, "Dsp Program Error !!", false,
                    "Detect Run HID"},
        SilenceCase{"ClosingExchangeUnanswered", true, "no-reply-close", engine::Phase::Closing,
                    "Program End Error !!", false, "Detect Run HID"}),
    [](const ::testing::TestParamInfo<SilenceCase>& p) { return std::string(p.param.name); });

// ---- a report that cannot be written ----

struct WriteFailCase {
  const char* name;
  bool inUpdater;
  const char* fault;  // write-fail:K: every write fails once the device has K reports
  const char* button;  // what is pressed: "start", "security" or "dsp"
  const char* text;
};

void PrintTo(const WriteFailCase& c, std::ostream* os) { *os << c.name; }

class WriteFailTest : public UpdateTest, public ::testing::WithParamInterface<WriteFailCase> {};

// A write that fails is marked in the HID log, and the step that waits for the device ends with
// its error at once, not at its limit (which never runs out here: the test holds the clock).
TEST_P(WriteFailTest, EndsTheStepWithItsErrorAtOnce) {
  const WriteFailCase& c = GetParam();
  TfmIsp& w = Start(c.inUpdater, Config(), &SmallTables(), {"tmDeadline"});
  QStringList log;
  QObject::connect(w.engine.get(), &engine::UpdateEngine::hidLogLine, [&](const QString& line) { log.append(line); });
  std::string error;
  ASSERT_TRUE(sim->AddFault(c.fault, &error)) << error;
  const std::string button = c.button;
  if (button == "start") {
    w.btnStartProgram->click();
  } else if (button == "security") {
    w.bnSecurityClick();
  } else {
    w.bnDspPorgramClick();
  }
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }, 20000)) << log.join('\n').toStdString();
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QLatin1String(c.text));
  EXPECT_TRUE(log.contains(QStringLiteral("W 00  write failed"))) << log.join('\n').toStdString();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].reason, engine::EndReason::WriteFailed) << engine::ReasonName(outcomes[0].reason);
  EXPECT_EQ(outcomes[0].text, QLatin1String(c.text));
  EXPECT_EQ(OkOutcomes(), 0);
  EXPECT_FALSE(timers->IsActive("tmDeadline"));
}

INSTANTIATE_TEST_SUITE_P(
    WriteFail, WriteFailTest,
    ::testing::Values(
        // The updater gets 0x80 and 0x81; the request for its firmware version is not written.
        WriteFailCase{"IspRequest", true, "write-fail:2", "start", "Erase All Error !!"},
        WriteFailCase{"ParameterRequest", false, "write-fail:1", "security", "Dsp Program Error !!"},
        WriteFailCase{"DspChunk", false, "write-fail:3", "dsp", "Dsp Program Error !!"}),
    [](const ::testing::TestParamInfo<WriteFailCase>& p) { return std::string(p.param.name); });

// ---- the window goes in the middle of an update ----

// Torn down half way through the MCU image and again during the DSP download: no observer of
// the engine, the window or its controls hears of the teardown (the demo's progress handler,
// which uses the window, once ran during it), every thread has stopped when the window is gone
// (nothing more reaches the device; the sanitizer builds catch a thread that still reaches the
// engine), and the update ends there.
TEST_F(UpdateTest, TornDownMidUpdate) {
  for (const bool duringDsp : {false, true}) {
    SCOPED_TRACE(duringDsp ? "DSP download" : "MCU image");
    TfmIsp* w = &MakeWindow();
    bool tornDown = false;
    int heardDuringTeardown = 0;
    QObject::connect(w->pbProgress, &QProgressBar::valueChanged, [&](int) {
      if (tornDown) ++heardDuringTeardown;
    });
    QObject::connect(w->engine.get(), &engine::UpdateEngine::progressValueChanged, [&](int) {
      if (tornDown) ++heardDuringTeardown;
    });
    QObject::connect(w->engine.get(), &engine::UpdateEngine::updateEnded,
                     [&](const engine::UpdateOutcome&) {
                       if (tornDown) ++heardDuringTeardown;
                     });
    QObject::connect(w, &TfmIsp::panel1Changed, [&](const QString&) {
      if (tornDown) ++heardDuringTeardown;
    });
    PlugSim(false, Config());
    ASSERT_TRUE(WaitForPanel1(kRunHid));
    w->btnStartProgram->click();
    if (duringDsp) {
      ASSERT_TRUE(RunUntil([&] { return w->engine->CurrentPhase() == engine::Phase::DspDownload && w->pbProgress->value() > 0; }, 20000));
    } else {
      ASSERT_TRUE(RunUntil(
          [&] {
            return w->engine->CurrentPhase() == engine::Phase::Isp &&
                   w->engine->CurrentUpdate().ispStep == engine::kIspProgramData &&
                   w->pbProgress->value() > 0;
          },
          20000));
    }
    tornDown = true;
    DestroyWindow();
    EXPECT_EQ(heardDuringTeardown, 0);
    EXPECT_TRUE(outcomes.empty());
    const std::uint64_t reports = sim->GetCounters().reports;
    RunFor(300);
    EXPECT_EQ(sim->GetCounters().reports, reports) << "a thread of the window still writes";
    sim.reset();  // a fresh unit for the next round
  }
}

// The device leaves in the 100 ms between the last acknowledgement and the closing tick: the
// closing exchange cannot take place, no success is reported, the tick (moved on by the test)
// finds nothing to do, and the automation is reset so that the device's return offers Start
// Program again.
TEST_F(UpdateTest, ClosingExchangeWithoutAChannel) {
  TfmIsp& w = Start(true, Config(), &SmallTables(), {"tmRunStep"});
  bool pulled = false;
  QObject::connect(w.engine.get(), &engine::UpdateEngine::phaseChanged,
                   [&](const engine::UpdateState& s) {
                     if (s.phase == engine::Phase::ClosingDue && !pulled) {
                       pulled = true;
                       sim->Unplug();
                     }
                   });
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForPhase(engine::Phase::DspDue));
  ASSERT_TRUE(timers->Fire("tmRunStep"));  // the download starts
  ASSERT_TRUE(RunUntil([&] { return pulled; }, 20000));
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }, 20000));
  timers->Fire("tmRunStep");  // the closing tick, if it is still due
  RunFor(150);

  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QStringLiteral("Program End Error !!"));
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(outcomes[0].reason, engine::EndReason::DeviceLeft) << engine::ReasonName(outcomes[0].reason);
  EXPECT_EQ(outcomes[0].phase, engine::Phase::ClosingDue);
  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle);
  ExpectIdle(w);
  EXPECT_TRUE(FramedRequests(*sim, 0x04).empty());

  sim->PlugIn();  // back as the updater (this device starts there)
  ASSERT_TRUE(WaitForPanel1(kUpdateHid));
  ASSERT_TRUE(w.btnStartProgram->isEnabled());
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForPhase(engine::Phase::DspDue));
  ASSERT_TRUE(timers->Fire("tmRunStep"));
  ASSERT_TRUE(WaitForPhase(engine::Phase::ClosingDue));
  ASSERT_TRUE(timers->Fire("tmRunStep"));
  ASSERT_TRUE(WaitForProgramOk());
  ExpectDeviceUpdated(SmallTables());
}

// The same, with the device already back (as run-mode firmware) when the tick comes: the update
// has ended with the closing step's error, the tick does nothing to the device that came back,
// and the window offers Start Program at once.
TEST_F(UpdateTest, ClosingTickAfterTheDeviceCameBack) {
  TfmIsp& w = Start(false, Config(), &SmallTables(), {"tmRunStep"});
  bool replugged = false;
  QObject::connect(w.engine.get(), &engine::UpdateEngine::phaseChanged,
                   [&](const engine::UpdateState& s) {
                     if (s.phase == engine::Phase::ClosingDue && !replugged) {
                       replugged = true;
                       sim->Unplug();
                       sim->PlugIn();
                     }
                   });
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForPhase(engine::Phase::DspDue));
  ASSERT_TRUE(timers->Fire("tmRunStep"));
  ASSERT_TRUE(RunUntil([&] { return replugged; }, 20000));
  ASSERT_TRUE(RunUntil([&] { return !outcomes.empty() && w.engine->HeldDevice().has_value(); }));
  ASSERT_TRUE(WaitForPanel1(kRunHid));
  const std::size_t sent = sim->RequestLog().size();
  timers->Fire("tmRunStep");  // the closing tick, if it is still due
  RunFor(150);

  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("Program End Error !!")});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle);
  EXPECT_TRUE(w.btnStartProgram->isEnabled());
  EXPECT_EQ(OkOutcomes(), 0);
  EXPECT_EQ(sim->RequestLog().size(), sent) << "the returned device gets nothing";
  EXPECT_TRUE(FramedRequests(*sim, 0x12).empty());
  EXPECT_TRUE(FramedRequests(*sim, 0x04).empty());
}

// The firmware answers the closing 0x12 with another code (here, among others, the code of a
// DSP acknowledgement, of a parameter record and of the command that follows): its answer lets
// " Program OK !! " be shown and code 4 go out, once.
class ClosingCodeTest : public UpdateTest, public ::testing::WithParamInterface<int> {};

TEST_P(ClosingCodeTest, AnyReplyAnswersTheClosingExchange) {
  // The closing exchange's limit never runs out here: an answer not taken shows as no outcome.
  TfmIsp& w = Start(false, Config(), &SmallTables(), {"tmDeadline"});
  std::string error;
  ASSERT_TRUE(sim->AddFault("close-reply-code:" + std::to_string(GetParam()), &error)) << error;
  w.bnSecurity->click();  // the exchange, the DSP download and the closing exchange follow
  ASSERT_TRUE(WaitForOutcomes(1, 20000)) << engine::PhaseName(w.engine->CurrentPhase());
  EXPECT_EQ(dialogs.Texts(), QStringList{kProgramOk});
  EXPECT_EQ(OkOutcomes(), 1);
  EXPECT_EQ(outcomes[0].phase, engine::Phase::Finishing);
  EXPECT_TRUE(RunUntil([&] { return sim->DspRunning(); }, 2000));
  EXPECT_EQ(FramedRequests(*sim, 0x12).size(), 1u);
  EXPECT_EQ(FramedRequests(*sim, 0x04).size(), 1u);
  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle);
  EXPECT_TRUE(w.btnStartProgram->isEnabled());
  EXPECT_TRUE(KeepAlivesFollow()) << "the channel's keep-alive runs again";
  EXPECT_EQ(outcomes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Codes, ClosingCodeTest, ::testing::Values(0x53, 0xA8, 0x04, 0x00),
                         [](const ::testing::TestParamInfo<int>& p) {
                           return "Code" + std::to_string(p.param);
                         });

}  // namespace
}  // namespace varnel::testing
