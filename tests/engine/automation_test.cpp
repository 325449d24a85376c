// The update's phases without a device: what the tick between two stages does in each phase,
// what each phase's deadline and a departure of the device end it with, and that an exception
// ends the step under way with its own error. Which report answers the closing exchange, on a
// bare device.
#include <chrono>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "engine/update_engine.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"
#include "usb/lusb_proc.h"

namespace varnel::testing {
namespace {

using engine::Phase;
using engine::UpdateEngine;

class AutomationTest : public EngineFixture {};

// Every timer of the engine is precise and stopped at start, the ticks at their intervals.
TEST_F(AutomationTest, TimersArePreciseStoppedAndKeepTheirIntervals) {
  UpdateEngine& w = MakeEngine();
  const std::pair<QTimer*, int> timers[] = {{&w.tmUsbWait, 100}, {&w.tmWaitDisconnect, 500},
                                            {&w.tmMcuProg, 100},  {&w.tmDspProgram, 100},
                                            {&w.tmRunStep, 100}, {&w.tmDeadline, 0}};
  for (const auto& [timer, interval] : timers) {
    EXPECT_FALSE(timer->isActive()) << timer->objectName().toStdString();
    if (interval != 0) {  // the deadline's is set by the phase
      EXPECT_EQ(timer->interval(), interval) << timer->objectName().toStdString();
    }
    EXPECT_EQ(timer->timerType(), Qt::PreciseTimer) << timer->objectName().toStdString();
  }
  EXPECT_EQ(w.CurrentUpdate(), engine::UpdateState{});
}

// The tick that follows the parameter exchange starts the DSP download, the one that follows the
// download starts the closing exchange; in any other phase it does nothing. Without a device
// neither can take place, so the update ends with the stage's error and nothing is claimed.
TEST_F(AutomationTest, TickByPhase) {
  struct Case {
    Phase before;
    Phase after;
    const char* dialog;  // empty: none
  };
  const Case cases[] = {
      {Phase::DspDue, Phase::Idle, "Dsp Program Error !!"},
      {Phase::ClosingDue, Phase::Idle, "Program End Error !!"},
      {Phase::Idle, Phase::Idle, ""},
      {Phase::EnteringUpdater, Phase::EnteringUpdater, ""},
      {Phase::ReturningToFirmware, Phase::ReturningToFirmware, ""},
      {Phase::ParameterExchange, Phase::ParameterExchange, ""},
  };
  UpdateEngine& w = MakeEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(engine::PhaseName(c.before));
    dialogs.entries.clear();
    w.EnterPhase(c.before);
    w.tmRunStep.start();
    w.tmRunStepTimer();
    EXPECT_FALSE(w.tmRunStep.isActive());
    EXPECT_EQ(w.CurrentPhase(), c.after);
    EXPECT_EQ(w.usbProc, nullptr);
    EXPECT_FALSE(w.tmDspProgram.isActive());
    if (*c.dialog == '\0') {
      EXPECT_TRUE(dialogs.entries.empty());
    } else {
      EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.dialog)});
    }
    w.EnterPhase(Phase::Idle);
  }
  EXPECT_FALSE(w.CurrentOffers().start) << "no device: nothing to offer";
}

// Each phase's deadline and what ends it: the limit it waits with (none for the ticks between
// two stages and for no update), and the error of a departure of the device (none while the
// device is meant to be away for its reset). The next ISP step, record or acknowledgement
// starts the deadline afresh.
TEST_F(AutomationTest, EachPhaseHasItsDeadlineAndItsError) {
  struct Case {
    Phase phase;
    int deadlineMs;           // 0: none
    const char* interrupted;  // the error of a departure; empty: none
  };
  const Case cases[] = {
      {Phase::Idle, 0, ""},
      {Phase::EnteringUpdater, 2003, ""},
      {Phase::Isp, 1001, "Program Data Error !!"},
      {Phase::ReturningToFirmware, 2003, ""},
      {Phase::ParameterExchange, 1001, "Dsp Program Error !!"},
      {Phase::DspDue, 0, "Dsp Program Error !!"},
      {Phase::DspDownload, 3007, "Dsp Program Error !!"},
      {Phase::ClosingDue, 0, "Program End Error !!"},
      {Phase::Closing, 1001, "Program End Error !!"},
  };
  UpdateEngine& w = MakeEngine();
  w.phaseLimits = engine::PhaseLimits{1001, 2003, 3007};
  w.ispStep = UpdateEngine::kIspProgramData;
  for (const Case& c : cases) {
    SCOPED_TRACE(engine::PhaseName(c.phase));
    w.EnterPhase(c.phase);
    EXPECT_EQ(w.tmDeadline.isActive(), c.deadlineMs != 0);
    if (c.deadlineMs != 0) {
      EXPECT_EQ(w.tmDeadline.interval(), c.deadlineMs);
      w.RestartDeadline(20);  // an ISP step's counts from its gate's opening
      EXPECT_EQ(w.tmDeadline.interval(), c.deadlineMs + 20);
    }
    EXPECT_EQ(w.InterruptedStepError(), QLatin1String(c.interrupted));
    w.tmRunStep.stop();
  }
  w.EnterPhase(Phase::Idle);
  EXPECT_FALSE(w.tmDeadline.isActive());
}

// A deadline that runs out ends the update with the phase's error, releases the channel (or, for
// an ISP step that keeps it, closes only its gate) and lets the unit go.
TEST_F(AutomationTest, DeadlineEndsThePhaseWithItsError) {
  struct Case {
    Phase phase;
    std::int32_t ispStep;
    const char* text;
  };
  const Case cases[] = {
      {Phase::EnteringUpdater, 0, "ISP Start Error !!"},
      {Phase::Isp, UpdateEngine::kIspSyncPackage, "ISP Sync Error !!"},
      {Phase::ReturningToFirmware, 0, "Program End Error !!"},
      {Phase::ParameterExchange, UpdateEngine::kIspIdle, "Dsp Program Error !!"},
      {Phase::DspDownload, UpdateEngine::kIspIdle, "Dsp Program Error !!"},
      {Phase::Closing, UpdateEngine::kIspIdle, "Program End Error !!"},
  };
  UpdateEngine& w = MakeEngine();
  std::vector<engine::UpdateOutcome> outcomes;
  QObject::connect(&w, &UpdateEngine::updateEnded,
                   [&](const engine::UpdateOutcome& o) { outcomes.push_back(o); });
  for (const Case& c : cases) {
    SCOPED_TRACE(engine::PhaseName(c.phase));
    dialogs.entries.clear();
    outcomes.clear();
    w.EnterPhase(c.phase);
    w.ispStep = c.ispStep;
    w.tmDeadlineTimer();
    EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.text)});
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_FALSE(outcomes[0].ok);
    EXPECT_EQ(outcomes[0].error, QLatin1String(c.text));
    EXPECT_EQ(w.CurrentUpdate(), engine::UpdateState{});
    EXPECT_FALSE(w.tmDeadline.isActive());
    EXPECT_FALSE(w.tmMcuProg.isActive());
    EXPECT_FALSE(w.tmRunStep.isActive());
    ExpectIdle(w);
  }
}

// An exception that escapes a handler never shows its own text: during an update step the update
// ends with that step's error, otherwise a fixed text is shown.
TEST_F(AutomationTest, ExceptionTextNeverReachesADialog) {
  UpdateEngine& w = MakeEngine();
  const std::out_of_range internal("payload index 26 beyond size 26");
  w.ShowException(internal);
  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("Program Error !!")});

  struct Case {
    Phase phase;
    std::int32_t ispStep;
    const char* text;
  };
  for (const Case c : {Case{Phase::ParameterExchange, 1, "Dsp Program Error !!"},
                       Case{Phase::Isp, 8, "Program Start Error !!"},
                       Case{Phase::Closing, 1, "Program End Error !!"}}) {
    SCOPED_TRACE(c.text);
    dialogs.entries.clear();
    w.ispStep = c.ispStep;
    w.EnterPhase(c.phase);
    w.ShowException(internal);
    EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.text)});
    EXPECT_EQ(w.CurrentPhase(), Phase::Idle);
    EXPECT_FALSE(w.tmDeadline.isActive());
  }
}

// The closing exchange's answer is a framed reply that reached the host after the 0x12 began to
// be written, whatever its code. A copy of an earlier reply that came before the write, or a report
// that is no framed reply, answers nothing. A reply that may have come after the write (read
// behind another report, so it came somewhere between its two times) is taken: the firmware
// answers only once.
TEST_F(AutomationTest, ClosingAnswerIsAFramedReplyThatCameAfterTheWrite) {
  using std::chrono::milliseconds;
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& w = MakeEngine();
  int oks = 0;
  QObject::connect(&w, &UpdateEngine::programOk, [&] { ++oks; });
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
  w.UseRunModeChannel();
  ASSERT_NE(w.usbProc, nullptr);
  RunFor(20);  // the reports below, stamped shortly before the write, came after the opening
  w.ispStep = UpdateEngine::kIspIdle;  // as the DSP download leaves it
  w.EnterPhase(Phase::ClosingDue);
  w.tmRunStepTimer();
  ASSERT_TRUE(RunUntil([&] { return WriteCount() == 1 && w.gate.WriteBeganAt().has_value(); }));
  ASSERT_GT(Writes()[0].size(), 6u);
  EXPECT_EQ(Writes()[0][6], 0x12);
  // When the write began: the firmware may answer before the write call returns.
  const std::chrono::steady_clock::time_point written = *w.gate.WriteBeganAt();

  const auto report = [](std::vector<std::uint8_t> bytes) {
    bytes.resize(64, 0);
    return bytes;
  };
  const std::vector<std::uint8_t> noFrame(64, 0x5A);
  const std::vector<std::uint8_t> earlierCopy = report(FramedReply(0x12, {}));
  w.HidCtlDeviceData(w.hidDevice, 0, noFrame.data(), 64, written + milliseconds(1),
                     written + milliseconds(1));
  w.HidCtlDeviceData(w.hidDevice, 0, earlierCopy.data(), 64, written - milliseconds(2),
                     written - milliseconds(2));
  // The channel has delivered the copy (it takes it as the reply to its 0x12 and comes to rest).
  ASSERT_TRUE(RunUntil([&] { return !w.usbProc->InFlight(); }));
  EXPECT_EQ(oks, 0);
  EXPECT_EQ(w.CurrentPhase(), Phase::Closing);
  EXPECT_TRUE(dialogs.entries.empty());
  EXPECT_EQ(WriteCount(), 1u);

  const std::vector<std::uint8_t> answer = report(FramedReply(0x53, {}));
  w.HidCtlDeviceData(w.hidDevice, 0, answer.data(), 64, written - milliseconds(2),
                     written + milliseconds(3));
  ASSERT_TRUE(RunUntil([&] { return oks == 1; }));
  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral(" Program OK !! ")});
  EXPECT_EQ(w.CurrentPhase(), Phase::Idle);
  ASSERT_TRUE(RunUntil([&] { return WriteCount() == 2; }));
  EXPECT_EQ(Writes()[1][6], 0x04) << "code 4 follows the answer";
}

}  // namespace
}  // namespace varnel::testing
