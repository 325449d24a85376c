// The update's phases against the simulated device, through the engine's commands, getters and
// signals: each waiting phase's deadline (not a moment early, started afresh by every step), what
// a departure of the device and a request that cannot be written end each phase with, the ticks
// between the stages, the closing exchange's answer, the success that nothing undoes, and the
// rule that an exception ends the step under way with its own error. Deadlines and ticks run when
// the test moves the engine's clock on (ManualTimers), never by waiting.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/limits.h"
#include "engine/texts.h"
#include "engine/update_engine.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using engine::ConnectionState;
using engine::EndReason;
using engine::Offers;
using engine::OutcomeKind;
using engine::Phase;
using engine::UpdateEngine;
using engine::UpdateOutcome;
namespace limits = engine::limits;
namespace texts = engine::texts;

constexpr Offers kNone{};
constexpr Offers kAll{true, true, true, true};
constexpr Offers kUpdater{.start = true, .security = true};

using Command = void (UpdateEngine::*)();
using Offer = bool Offers::*;

// A button of a front end: its command, given only while offered.
struct Button {
  Offer offer;
  Command command;
};
constexpr Button kStart{&Offers::start, &UpdateEngine::StartUpdate};
constexpr Button kSecurity{&Offers::security, &UpdateEngine::ExchangeParameters};
constexpr Button kDsp{&Offers::dsp, &UpdateEngine::DownloadDsp};

class AutomationTest : public EngineFixture {
 protected:
  // The engine, the simulated device (run mode, or its updater) with a fault, the command
  // offered.
  UpdateEngine& Ready(bool inUpdater, const char* fault, std::set<std::string> manual,
                      sim::SimConfig config = {}) {
    UpdateEngine& e = MakeEngine(Options{.manualTimers = std::move(manual)});
    PlugSim(inUpdater, config);
    EXPECT_TRUE(WaitForConnection(inUpdater ? ConnectionState::Update : ConnectionState::Run));
    if (*fault != '\0') {
      EXPECT_TRUE(SimFault(fault));
    }
    return e;
  }
  bool Give(UpdateEngine& e, const Button& p) { return EngineFixture::Press(e, p.offer, p.command); }
  // Waits for `phase`; on the way, each tick between two stages is given at once, except in
  // `phase` itself.
  bool ReachPhase(Phase phase, int timeoutMs = 20000) {
    return RunUntil(
        [&] {
          const Phase now = updateEngine->CurrentPhase();
          if (now != phase && (now == Phase::DspDue || now == Phase::ClosingDue) &&
              timers->IsActive("tmRunStep")) {
            timers->Fire("tmRunStep");
          }
          return updateEngine->CurrentPhase() == phase;
        },
        timeoutMs);
  }
  void ExpectOneFailure(EndReason reason, Phase phase, const char* text, std::int32_t ispStep = 0) {
    ASSERT_EQ(record.outcomes.size(), 1u);
    const UpdateOutcome& o = record.outcomes[0];
    EXPECT_EQ(o.kind, OutcomeKind::Failed) << engine::OutcomeName(o.kind);
    EXPECT_EQ(o.reason, reason) << engine::ReasonName(o.reason);
    EXPECT_EQ(o.phase, phase);
    EXPECT_EQ(o.ispStep, ispStep);
    EXPECT_EQ(o.text, QLatin1String(text));
    EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(text)});
    EXPECT_EQ(updateEngine->CurrentPhase(), Phase::Idle);
  }
};

// ---- deadlines ----

struct DeadlineCase {
  const char* name;
  bool inUpdater;
  const char* fault;
  Button press;
  Phase phase;            // held there by the fault
  std::int32_t ispStep;   // the ISP step awaited (Phase::Isp)
  int limitMs;            // from the phase's start to its end
  const char* text;
  bool channelKept;       // the failed ISP step keeps its channel: the status stays red
  ConnectionState after;  // what is held once it has failed
  Offers offers;
};
void PrintTo(const DeadlineCase& c, std::ostream* os) { *os << c.name; }

class DeadlineTest : public AutomationTest, public ::testing::WithParamInterface<DeadlineCase> {};

// A phase that waits for the device ends when its limit has passed, not a moment before: with
// the phase's error, the channel released (or, for an ISP step that keeps it, only its gate
// closed), the unit let go, and the offers of what is held then. A departure the phase expects
// (the reset into the updater, the updater's reset) ends nothing: the limit does.
TEST_P(DeadlineTest, EndsThePhaseWithItsErrorOnceItsLimitHasPassed) {
  const DeadlineCase& c = GetParam();
  UpdateEngine& e = Ready(c.inUpdater, c.fault, {"tmDeadline"});
  ASSERT_TRUE(Give(e, c.press));
  ASSERT_TRUE(RunUntil([&] {
    return e.CurrentPhase() == c.phase && (c.ispStep == 0 || e.CurrentUpdate().ispStep == c.ispStep);
  }));
  if (c.after == ConnectionState::None) {
    ASSERT_TRUE(RunUntil([&] { return !e.HeldDevice(); }));  // it has left, as it was told to
  }
  RunFor(700);  // the device has done what it does (left, stayed, kept quiet)
  ASSERT_TRUE(record.outcomes.empty()) << record.outcomes[0].text.toStdString();

  timers->Advance(c.limitMs - 1);
  RunFor(50);
  EXPECT_TRUE(record.outcomes.empty()) << "ended before its limit";
  EXPECT_EQ(e.CurrentPhase(), c.phase);
  timers->Advance(1);
  ExpectOneFailure(EndReason::NoReply, c.phase, c.text, c.ispStep);
  EXPECT_EQ(record.outcomes[0].unitPort, view.held[0].port);
  EXPECT_FALSE(e.CurrentUpdate().unitPort.has_value());
  EXPECT_EQ(e.Connection(), c.after);
  EXPECT_EQ(e.CurrentOffers(), c.offers);
  if (c.channelKept) {
    EXPECT_EQ(e.StatusBarColor(), engine::StatusColor::clRed);
  } else {
    ExpectIdle(e);
  }
  // Nothing more goes to the device.
  const std::size_t sent = sim->RequestLog().size();
  RunFor(300);
  EXPECT_EQ(sim->RequestLog().size(), sent);
}

INSTANTIATE_TEST_SUITE_P(
    Phases, DeadlineTest,
    ::testing::Values(
        // The device leaves for its updater and never comes back.
        DeadlineCase{"UpdaterNeverAppears", false, "no-return", kStart, Phase::EnteringUpdater,
                     0, limits::kReturnMs, texts::kIspStartError, false, ConnectionState::None,
                     kNone},
        // The first request's reply is due 20 ms after it, then awaited for the reply limit.
        DeadlineCase{"ConnectUnanswered", true, "no-reply-isp:1", kStart, Phase::Isp,
                     engine::kIspConnect, limits::kGateNextPacketMs + limits::kReplyMs,
                     "ISP Start Error !!", false, ConnectionState::Update, kUpdater},
        DeadlineCase{"ReadConfigUnanswered", true, "no-reply-isp:5", kStart, Phase::Isp,
                     engine::kIspReadConfig, limits::kGateNextPacketMs + limits::kReplyMs,
                     "Erase All Error !!", true, ConnectionState::Update, kUpdater},
        // The updater resets and the new firmware never appears.
        DeadlineCase{"FirmwareNeverReturns", true, "no-return", kStart,
                     Phase::ReturningToFirmware, 0, limits::kReturnMs, texts::kProgramEndError,
                     false, ConnectionState::None, kNone},
        // The updater ignores its reset and stays: once the wait has run out it is shown as
        // held again, Start Program offered for a new attempt.
        DeadlineCase{"UpdaterStaysAfterItsReset", true, "updater-stays", kStart,
                     Phase::ReturningToFirmware, 0, limits::kReturnMs, texts::kProgramEndError,
                     false, ConnectionState::Update, kUpdater},
        // Framed commands: 1 = 0x10, 2 = the request for record 0.
        DeadlineCase{"RecordUnanswered", false, "no-reply-run:2", kSecurity,
                     Phase::ParameterExchange, 0, limits::kReplyMs, texts::kDspProgramError,
                     false, ConnectionState::Run, kAll},
        DeadlineCase{"ClosingExchangeUnanswered", false, "no-reply-close", kSecurity,
                     Phase::Closing, 0, limits::kReplyMs, texts::kProgramEndError, false,
                     ConnectionState::Run, kAll}),
    [](const ::testing::TestParamInfo<DeadlineCase>& p) { return std::string(p.param.name); });

// Every ISP step, record and acknowledgement starts the deadline afresh: the clock moved on by
// just under the phase's limit after each of them never ends a whole update.
TEST_F(AutomationTest, EveryStepStartsTheDeadlineAfresh) {
  UpdateEngine& e = Ready(false, "", {"tmDeadline"});
  // A step: a new phase or ISP step, or more of the phase's parts done.
  int steps = 0;
  engine::UpdateState last;
  QObject::connect(&e, &UpdateEngine::phaseChanged, [&](const engine::UpdateState& s) {
    if (s.phase != last.phase || s.ispStep != last.ispStep) ++steps;
    last = s;
  });
  std::int64_t done = 0;
  QObject::connect(&e, &UpdateEngine::phaseProgressChanged, [&](const engine::PhaseProgress& p) {
    if (p.done > done) ++steps;
    done = p.done;
  });
  const auto limitOf = [](Phase p) {
    switch (p) {
      case Phase::EnteringUpdater:
      case Phase::ReturningToFirmware:
        return limits::kReturnMs;
      case Phase::Isp:
      case Phase::ParameterExchange:
      case Phase::Closing:
        return limits::kReplyMs;
      case Phase::DspDownload:
        return limits::kDspStallMs;
      default:
        return 0;
    }
  };
  ASSERT_TRUE(Give(e, kStart));
  int advances = 0;
  while (record.outcomes.empty()) {
    const int seen = steps;
    ASSERT_TRUE(RunUntil([&] { return steps != seen || !record.outcomes.empty(); }, 20000))
        << engine::PhaseName(e.CurrentPhase());
    const int limit = limitOf(e.CurrentPhase());
    if (limit > 0 && record.outcomes.empty()) {
      timers->Advance(limit - 1);
      ++advances;
    }
  }
  ASSERT_EQ(record.outcomes.size(), 1u);
  EXPECT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
  EXPECT_GE(advances, 20);  // the ISP steps, the records and the chunks each had theirs
}

// ---- departures ----

struct DepartureCase {
  const char* name;
  const char* fault;
  Phase phase;
  const char* text;
};
void PrintTo(const DepartureCase& c, std::ostream* os) { *os << c.name; }

class DepartureTest : public AutomationTest, public ::testing::WithParamInterface<DepartureCase> {};

// The device leaving while a stage needs it (the exchange awaiting a record, the DSP download or
// the closing exchange due or under way) ends the update at once with that stage's error;
// nothing more is sent, and nothing is offered while nothing is held. (The ISP and the DSP
// download themselves: outcome_test.cpp.)
TEST_P(DepartureTest, EndsTheStageThatNeedsTheDevice) {
  const DepartureCase& c = GetParam();
  UpdateEngine& e = Ready(false, c.fault, {"tmDeadline", "tmRunStep"});
  ASSERT_TRUE(Give(e, kSecurity));
  ASSERT_TRUE(ReachPhase(c.phase));
  RunFor(100);
  ASSERT_TRUE(record.outcomes.empty());
  const std::size_t chunks = FramedRequests(*sim, 0x53).size();
  const std::size_t closings = FramedRequests(*sim, 0x12).size();
  sim->Unplug();
  ASSERT_TRUE(WaitForOutcomes(1));
  ExpectOneFailure(EndReason::DeviceLeft, c.phase, c.text);
  EXPECT_FALSE(e.HeldDevice());
  EXPECT_EQ(e.CurrentOffers(), kNone);
  ExpectIdle(e);
  EXPECT_FALSE(timers->Fire("tmRunStep")) << "no stage is due any more";
  RunFor(100);
  EXPECT_EQ(FramedRequests(*sim, 0x53).size(), chunks);
  EXPECT_EQ(FramedRequests(*sim, 0x12).size(), closings);
  EXPECT_EQ(record.outcomes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, DepartureTest,
    ::testing::Values(
        DepartureCase{"AwaitingARecord", "no-reply-run:2", Phase::ParameterExchange,
                      texts::kDspProgramError},
        DepartureCase{"DownloadDue", "", Phase::DspDue, texts::kDspProgramError},
        DepartureCase{"ClosingDue", "", Phase::ClosingDue, texts::kProgramEndError},
        DepartureCase{"AwaitingTheClosingAnswer", "no-reply-close", Phase::Closing,
                      texts::kProgramEndError}),
    [](const ::testing::TestParamInfo<DepartureCase>& p) { return std::string(p.param.name); });

// A step started by hand (Security) that ends because the device left names the unit it worked
// on, although the departure has let the device go.
TEST_F(AutomationTest, AHandStartedStepThatLosesItsDeviceNamesTheUnit) {
  UpdateEngine& e = Ready(false, "no-reply-run:2", {"tmDeadline"});
  const engine::DeviceIdentity held = *e.HeldDevice();
  ASSERT_TRUE(Give(e, kSecurity));
  RunFor(100);
  sim->Unplug();
  ASSERT_TRUE(WaitForOutcomes(1));
  EXPECT_EQ(record.outcomes[0].reason, EndReason::DeviceLeft);
  EXPECT_EQ(record.outcomes[0].unitPort, held.port);
  EXPECT_EQ(record.outcomes[0].unitNode, held.path);
}

// ---- requests that cannot be written ----

// A request that cannot be written while a reply is awaited ends the step at once with its error
// (the ISP step that was to be written, the exchange, the download). The reset into the updater
// is left to its deadline: a device that resets at once may be gone before the write returns.
TEST_F(AutomationTest, ARequestThatCannotBeWrittenEndsTheStepAtOnce) {
  struct Case {
    const char* name;
    bool inUpdater;
    const char* fault;  // writes fail once this many reports have reached the device
    Button press;
    Phase phase;
    std::int32_t ispStep;
    const char* text;
  };
  const Case cases[] = {
      // Connect, Sync Package and Get Firmware Version are written; Get Device ID is not.
      {"Get Device ID", true, "write-fail:3", kStart, Phase::Isp, engine::kIspDeviceId,
       "Get ID Error !!"},
      // 0x10 is written; the request for record 0 is not.
      {"a record request", false, "write-fail:1", kSecurity, Phase::ParameterExchange, 0,
       texts::kDspProgramError},
      // 0x10 and chunk 0 are written; chunk 1 is not.
      {"a DSP chunk", false, "write-fail:2", kDsp, Phase::DspDownload, 0,
       texts::kDspProgramError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.entries.clear();
    UpdateEngine& e = Ready(c.inUpdater, c.fault, {"tmDeadline"});
    ASSERT_TRUE(Give(e, c.press));
    ASSERT_TRUE(WaitForOutcomes(1, 10000));
    ExpectOneFailure(EndReason::WriteFailed, c.phase, c.text, c.ispStep);
    EXPECT_NE(e.CurrentOffers(), kNone) << "offered again: the device is still held";
    DestroyEngine();
    sim.reset();
  }

  // The reset into the updater cannot be written: the update waits for the updater until its
  // limit.
  dialogs.entries.clear();
  UpdateEngine& e = Ready(false, "write-fail:1", {"tmDeadline"});
  ASSERT_TRUE(Give(e, kStart));
  ASSERT_TRUE(RunUntil([&] { return sim->GetCounters().reports >= 1; }));
  RunFor(300);
  EXPECT_TRUE(record.outcomes.empty());
  EXPECT_EQ(e.CurrentPhase(), Phase::EnteringUpdater);
  ASSERT_TRUE(timers->Fire("tmDeadline"));
  ExpectOneFailure(EndReason::NoReply, Phase::EnteringUpdater, texts::kIspStartError);
}

// ---- the stages and the closing exchange ----

// The DSP download waits for the tick that follows the exchange, the closing exchange for the
// tick that follows the download: until then nothing of them reaches the device and nothing is
// offered. The firmware's answer to the closing 0x12 ends the update, and code 4 follows it.
TEST_F(AutomationTest, TheStagesWaitForTheirTick) {
  UpdateEngine& e = Ready(false, "", {"tmDeadline", "tmRunStep"});
  ASSERT_TRUE(Give(e, kSecurity));
  ASSERT_TRUE(WaitUntilPhase(Phase::DspDue));
  const std::size_t framed = FramedCodes(*sim).size();
  RunFor(300);
  EXPECT_EQ(e.CurrentPhase(), Phase::DspDue);
  EXPECT_EQ(FramedCodes(*sim).size(), framed) << "nothing of the download before its tick";
  EXPECT_EQ(e.CurrentOffers(), kNone);
  ASSERT_TRUE(timers->Fire("tmRunStep"));
  EXPECT_EQ(e.CurrentPhase(), Phase::DspDownload);

  ASSERT_TRUE(WaitUntilPhase(Phase::ClosingDue));
  RunFor(300);
  EXPECT_EQ(e.CurrentPhase(), Phase::ClosingDue);
  EXPECT_TRUE(FramedRequests(*sim, 0x12).empty()) << "no closing exchange before its tick";
  EXPECT_TRUE(record.outcomes.empty());
  ASSERT_TRUE(timers->Fire("tmRunStep"));
  EXPECT_EQ(e.CurrentPhase(), Phase::Closing);
  ASSERT_TRUE(WaitForOutcomes(1));
  EXPECT_TRUE(record.outcomes[0].ok());

  // After the last chunk: the closing 0x12, then code 4.
  const std::vector<int> codes = FramedCodes(*sim);
  const auto lastChunk = std::find(codes.rbegin(), codes.rend(), 0x53);
  ASSERT_NE(lastChunk, codes.rend());
  const std::vector<int> after(lastChunk.base(), codes.end());
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[0], 0x12);
  EXPECT_EQ(after[1], 0x04);
  EXPECT_EQ(FramedRequests(*sim, 0x04).size(), 1u);
}

// The firmware's answer to the closing exchange is a framed reply, whatever its code; reports
// that are no framed reply answer nothing, and the exchange ends at its limit.
TEST_F(AutomationTest, TheClosingAnswerIsAnyFramedReply) {
  struct Case {
    const char* name;
    const char* fault;         // from the start
    const char* atClosingDue;  // switched on once the download has ended
    bool answered;
  };
  const Case cases[] = {
      {"answered with the DSP chunk's code", "close-reply-code:83", "", true},
      {"answered with the parameter code", "close-reply-code:168", "", true},
      {"only stray reports", "no-reply-close", "garbage:5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.entries.clear();
    UpdateEngine& e = Ready(false, c.fault, {"tmDeadline", "tmRunStep"});
    ASSERT_TRUE(Give(e, kSecurity));
    ASSERT_TRUE(ReachPhase(Phase::ClosingDue));
    if (*c.atClosingDue != '\0') {
      ASSERT_TRUE(SimFault(c.atClosingDue));
    }
    ASSERT_TRUE(timers->Fire("tmRunStep"));
    if (c.answered) {
      ASSERT_TRUE(WaitForOutcomes(1));
      EXPECT_TRUE(record.outcomes[0].ok());
      EXPECT_EQ(record.outcomes[0].phase, Phase::Finishing);
      EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(texts::kProgramOk)});
      EXPECT_EQ(FramedRequests(*sim, 0x04).size(), 1u);
    } else {
      ASSERT_TRUE(RunUntil([&] { return sim->GetCounters().garbageReports >= 20; }));
      EXPECT_TRUE(record.outcomes.empty());
      EXPECT_EQ(e.CurrentPhase(), Phase::Closing);
      EXPECT_TRUE(dialogs.entries.empty());
      ASSERT_TRUE(timers->Fire("tmDeadline"));
      ExpectOneFailure(EndReason::NoReply, Phase::Closing, texts::kProgramEndError);
      EXPECT_TRUE(FramedRequests(*sim, 0x04).empty());
    }
    DestroyEngine();
    sim.reset();
  }
}

// Once the firmware has answered the closing exchange the update has succeeded: the device
// leaving, or the window closing, while " Program OK !! " is still open ends it ok, once, and
// nothing more is sent.
TEST_F(AutomationTest, NothingUndoesTheSuccessOnceTheFirmwareHasAnswered) {
  struct Case {
    const char* name;
    bool close;  // Close() while the dialog is open; else the device leaves
  };
  for (const Case c : {Case{"the device leaves", false}, Case{"the window closes", true}}) {
    SCOPED_TRACE(c.name);
    dialogs.entries.clear();
    UpdateEngine& e = Ready(false, "", {"tmDeadline"});
    dialogs.onShow = [&](engine::MessageDialogs::Kind, const QString& text) {
      if (text != QLatin1String(texts::kProgramOk)) return;
      EXPECT_EQ(e.CurrentPhase(), Phase::Finishing);
      if (c.close) {
        e.Close();
      } else {
        sim->Unplug();
        RunUntil([&] { return !e.HeldDevice(); });  // the dialog's own event loop runs
      }
    };
    ASSERT_TRUE(Give(e, kSecurity));
    ASSERT_TRUE(WaitForOutcomes(1));
    RunFor(300);
    ASSERT_EQ(record.outcomes.size(), 1u);
    EXPECT_TRUE(record.outcomes[0].ok()) << engine::OutcomeName(record.outcomes[0].kind);
    EXPECT_EQ(record.outcomes[0].phase, Phase::Finishing);
    EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(texts::kProgramOk)});
    EXPECT_TRUE(FramedRequests(*sim, 0x04).empty()) << "nothing is sent after the dialog";
    EXPECT_EQ(e.CurrentPhase(), Phase::Idle);
    dialogs.onShow = nullptr;
    DestroyEngine();
    sim.reset();
  }
}

// ---- exceptions ----

constexpr char kInternal[] = "payload index 26 beyond size 26";

// Manual timers that throw, once, when the engine starts or stops a timer while the test's
// trigger holds: an exception raised inside whatever handler of the engine was running.
class ThrowingTimers : public ManualTimers {
 public:
  using Trigger = std::function<bool(const std::string& timer, bool starting)>;
  explicit ThrowingTimers(std::set<std::string> manual) : ManualTimers(std::move(manual)) {}

  std::unique_ptr<engine::EngineTimer> Create(const char* name,
                                              std::function<void()> onTimeout) override {
    return std::make_unique<Throwing>(*this, name, ManualTimers::Create(name, std::move(onTimeout)));
  }

  Trigger trigger;  // cleared once it has thrown
  int thrown = 0;

 private:
  struct Throwing : engine::EngineTimer {
    Throwing(ThrowingTimers& owner, std::string timerName, std::unique_ptr<engine::EngineTimer> t)
        : source(owner), name(std::move(timerName)), inner(std::move(t)) {}
    void Start(int ms) override {
      source.Check(name, true);
      inner->Start(ms);
    }
    void Stop() override {
      source.Check(name, false);
      inner->Stop();
    }
    bool IsActive() const override { return inner->IsActive(); }
    ThrowingTimers& source;
    std::string name;
    std::unique_ptr<engine::EngineTimer> inner;
  };
  void Check(const std::string& name, bool starting) {
    if (trigger && trigger(name, starting)) {
      trigger = nullptr;
      ++thrown;
      throw std::out_of_range(kInternal);
    }
  }
};

// An exception that escapes a handler never shows its own text: during a step the update ends
// with that step's error (and its channel rule), while the success message is open the update
// has succeeded all the same, and with no update under way a fixed text is shown.
TEST_F(AutomationTest, AnExceptionEndsTheStepWithItsOwnError) {
  struct Case {
    const char* name;
    bool inUpdater;
    const char* fault;
    Button press;  // none: Close() with nothing under way
    // Throws from the timer call that satisfies it.
    std::function<bool(const UpdateEngine&, const std::string&, bool)> when;
    bool fromTheSuccessDialog;  // throws from the dialog of " Program OK !! " instead
    OutcomeKind kind;           // Ok or Failed; no outcome when `text` is kProgramError
    Phase phase;
    std::int32_t ispStep;
    const char* text;
  };
  const Case cases[] = {
      {"no update under way", false, "", {nullptr, nullptr},
       [](const UpdateEngine&, const std::string& t, bool starting) {
         return t == "tmDeadline" && !starting;
       },
       false, OutcomeKind::Failed, Phase::Idle, 0, texts::kProgramError},
      {"a record of the exchange taken", false, "", kSecurity,
       [](const UpdateEngine& e, const std::string& t, bool starting) {
         return t == "tmDeadline" && starting && e.CurrentPhase() == Phase::ParameterExchange &&
                e.CurrentPhaseProgress().done == 1;
       },
       false, OutcomeKind::Failed, Phase::ParameterExchange, 0, texts::kDspProgramError},
      {"Start Program written", true, "", kStart,
       [](const UpdateEngine& e, const std::string& t, bool starting) {
         return t == "tmDeadline" && starting && e.StepCaption() == QLatin1String("Start Program");
       },
       false, OutcomeKind::Failed, Phase::Isp, engine::kIspStartProgram, "Program Start Error !!"},
      {"the closing exchange written", false, "", kSecurity,
       [](const UpdateEngine& e, const std::string& t, bool starting) {
         return t == "tmDeadline" && starting && e.CurrentPhase() == Phase::Closing;
       },
       false, OutcomeKind::Failed, Phase::Closing, 0, texts::kProgramEndError},
      {"the success message open", false, "", kSecurity, nullptr, true, OutcomeKind::Ok,
       Phase::Finishing, 0, texts::kProgramOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.entries.clear();
    ThrowingTimers* throwing = nullptr;
    Options options;
    options.makeTimers = [&throwing] {
      auto t = std::make_unique<ThrowingTimers>(std::set<std::string>{"tmDeadline"});
      throwing = t.get();
      return t;
    };
    UpdateEngine& e = MakeEngine(options);
    if (c.press.command != nullptr) {
      PlugSim(c.inUpdater);
      ASSERT_TRUE(WaitForConnection(c.inUpdater ? ConnectionState::Update : ConnectionState::Run));
    }
    bool dialogThrew = false;
    if (c.fromTheSuccessDialog) {
      dialogs.onShow = [&](engine::MessageDialogs::Kind, const QString& text) {
        if (text == QLatin1String(texts::kProgramOk) && !dialogThrew) {
          dialogThrew = true;
          throw std::out_of_range(kInternal);
        }
      };
    } else {
      throwing->trigger = [&e, when = c.when](const std::string& t, bool starting) {
        return when(e, t, starting);
      };
    }

    if (c.press.command == nullptr) {
      e.Close();
      EXPECT_EQ(throwing->thrown, 1);
      EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.text)});
      EXPECT_TRUE(record.outcomes.empty());
    } else {
      ASSERT_TRUE(Give(e, c.press));
      ASSERT_TRUE(WaitForOutcomes(1));
      RunFor(100);
      EXPECT_TRUE(c.fromTheSuccessDialog ? dialogThrew : throwing->thrown == 1);
      ASSERT_EQ(record.outcomes.size(), 1u);
      const UpdateOutcome& o = record.outcomes[0];
      EXPECT_EQ(o.kind, c.kind) << engine::OutcomeName(o.kind);
      if (!o.ok()) {
        EXPECT_EQ(o.reason, EndReason::BadReply) << engine::ReasonName(o.reason);
      }
      EXPECT_EQ(o.phase, c.phase);
      EXPECT_EQ(o.ispStep, c.ispStep);
      EXPECT_EQ(o.text, QLatin1String(c.text));
      EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.text)});
    }
    EXPECT_FALSE(dialogs.Texts().join(' ').contains(QLatin1String(kInternal)));
    EXPECT_FALSE(view.Messages().join(' ').contains(QLatin1String(kInternal)));
    EXPECT_EQ(e.CurrentPhase(), Phase::Idle);
    throwing->trigger = nullptr;
    dialogs.onShow = nullptr;
    DestroyEngine();
    sim.reset();
  }
}

}  // namespace
}  // namespace varnel::testing
