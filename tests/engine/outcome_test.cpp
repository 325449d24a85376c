// One outcome per update: every way out of a phase other than Idle (success, failure, close,
// superseded, a hand-started step ending either way) and a command refused before anything was
// sent give exactly one updateEnded, with the kind, the reason, the phase and ISP step where it
// ended and the text shown. And the phase machine's table of transitions.
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "engine/texts.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using engine::EndReason;
using engine::OutcomeKind;
using engine::Phase;
using engine::UpdateEngine;
using engine::UpdateOutcome;

class OutcomeTest : public EngineFixture {
 protected:
  // The engine on a simulated device in run mode, Start Program offered.
  UpdateEngine& ReadyInRunMode(Options options = {}) {
    UpdateEngine& e = MakeEngine(options);
    PlugSim(false);
    EXPECT_TRUE(RunUntil([&] { return e.CurrentOffers().start; }));
    return e;
  }
  bool WaitForPhase(Phase phase, int timeoutMs = 20000) {
    return RunUntil([&] { return updateEngine->CurrentPhase() == phase; }, timeoutMs);
  }
  // No second outcome comes once the event loop has run a while longer.
  void ExpectNoMoreOutcomesThan(std::size_t count) {
    RunFor(300);
    EXPECT_EQ(record.outcomes.size(), count);
  }
};

// The whole update from the running firmware: one outcome, ok, at its last phase, with the text
// the user saw, the unit it worked on and what the updater said of itself; the phases in their
// order, every one bound to the same unit; each data phase's progress reaches its whole.
TEST_F(OutcomeTest, WholeUpdateEndsOkOnce) {
  UpdateEngine& e = ReadyInRunMode();
  const std::string port = e.HeldDevice()->port;
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  ExpectNoMoreOutcomesThan(1);

  const UpdateOutcome& o = record.outcomes[0];
  EXPECT_TRUE(o.ok());
  EXPECT_EQ(o.reason, EndReason::None);
  EXPECT_EQ(o.phase, Phase::Finishing);
  EXPECT_EQ(o.text, QLatin1String(engine::texts::kProgramOk));
  EXPECT_EQ(o.unitPort, port);
  ASSERT_TRUE(o.updater.has_value());
  EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(engine::texts::kProgramOk)});
  ExpectImagesOnDevice(*sim, SmallTables());
  // The last command went out before the outcome: nothing is left to settle.
  EXPECT_FALSE(FramedRequests(*sim, 0x04).empty());

  EXPECT_EQ(record.PhaseSequence(),
            (std::vector<Phase>{Phase::EnteringUpdater, Phase::Isp, Phase::ReturningToFirmware,
                                Phase::ParameterExchange, Phase::DspDue, Phase::DspDownload,
                                Phase::ClosingDue, Phase::Closing, Phase::Finishing,
                                Phase::Idle}));
  for (const engine::UpdateState& s : record.phases) {
    if (s.phase != Phase::Idle) {
      ASSERT_TRUE(s.unitPort.has_value()) << engine::PhaseName(s.phase);
      EXPECT_EQ(*s.unitPort, port) << engine::PhaseName(s.phase);
    } else {
      EXPECT_FALSE(s.unitPort.has_value()) << "the unit is let go at the end";
    }
  }
  // Three phases with parts (the image, the records, the chunks) each reach their whole.
  int whole = 0;
  for (const engine::PhaseProgress& p : record.progress) {
    whole += p.total > 0 && p.done == p.total ? 1 : 0;
  }
  EXPECT_GE(whole, 3);
  EXPECT_TRUE(RunUntil([&] { return e.CurrentOffers().start; })) << "offered again at the end";
}

struct EndCase {
  const char* name;
  const char* fault;
  bool pressDsp;                      // Dsp Prog by hand instead of Start Program
  Phase deadlinePhase;                // Idle: no deadline to run out; else fire it in this phase
  OutcomeKind kind;
  EndReason reason;
  Phase phase;
  std::int32_t ispStep;
  const char* text;
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class OutcomeEndTest : public OutcomeTest, public ::testing::WithParamInterface<EndCase> {};

// Each way a started update fails gives one outcome that says where and why, and the error the
// user saw. Deadlines run out when the test moves the engine's clock on, not by waiting.
TEST_P(OutcomeEndTest, OneOutcomeSaysWhereAndWhy) {
  const EndCase& c = GetParam();
  UpdateEngine& e = ReadyInRunMode(Options{.manualTimers = {"tmDeadline"}});
  std::string error;
  ASSERT_TRUE(sim->AddFault(c.fault, &error)) << error;
  if (c.pressDsp) {
    ASSERT_TRUE(Press(e, &engine::Offers::dsp, &UpdateEngine::DownloadDsp));
  } else {
    ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  }
  if (c.deadlinePhase != Phase::Idle) {
    ASSERT_TRUE(WaitForPhase(c.deadlinePhase));
    RunFor(200);  // the device has done what it does (left, or kept quiet)
    ASSERT_TRUE(record.outcomes.empty());
    ASSERT_TRUE(timers->Fire("tmDeadline"));
  }
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  ExpectNoMoreOutcomesThan(1);
  const UpdateOutcome& o = record.outcomes[0];
  EXPECT_EQ(o.kind, c.kind);
  EXPECT_EQ(o.reason, c.reason) << engine::ReasonName(o.reason);
  EXPECT_EQ(o.phase, c.phase) << engine::PhaseName(o.phase);
  EXPECT_EQ(o.ispStep, c.ispStep);
  EXPECT_EQ(o.text, QLatin1String(c.text));
  EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.text)});
  EXPECT_EQ(e.CurrentPhase(), Phase::Idle);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, OutcomeEndTest,
    ::testing::Values(
        // The reply to Get Firmware Version (the third step) does not echo the request.
        EndCase{"IspStepBadEcho", "step-checksum:3", false, Phase::Idle, OutcomeKind::Failed,
                EndReason::BadReply, Phase::Isp, 4, "Erase All Error !!"},
        EndCase{"ProgramPacketBadEcho", "data-checksum:1", false, Phase::Idle,
                OutcomeKind::Failed, EndReason::BadReply, Phase::Isp, 9,
                "Program Data Error !!"},
        // The updater leaves on Read Config (its fifth request).
        EndCase{"UpdaterLeavesDuringIsp", "leave-isp:5", false, Phase::Idle, OutcomeKind::Failed,
                EndReason::DeviceLeft, Phase::Isp, 6, "Erase All Error !!"},
        EndCase{"DeviceLeavesDuringTheDownload", "leave-dsp:2", false, Phase::Idle,
                OutcomeKind::Failed, EndReason::DeviceLeft, Phase::DspDownload, 0,
                "Dsp Program Error !!"},
        EndCase{"UpdaterNeverAppears", "no-return", false, Phase::EnteringUpdater,
                OutcomeKind::Failed, EndReason::NoReply, Phase::EnteringUpdater, 0,
                "ISP Start Error !!"},
        EndCase{"ClosingExchangeUnanswered", "no-reply-close", false, Phase::Closing,
                OutcomeKind::Failed, EndReason::NoReply, Phase::Closing, 0,
                "Program End Error !!"},
        // Dsp Prog by hand: the second chunk is never acknowledged.
        EndCase{"HandDownloadUnanswered", "no-reply-run:3", true, Phase::DspDownload,
                OutcomeKind::Failed, EndReason::NoReply, Phase::DspDownload, 0,
                "Dsp Program Error !!"}),
    [](const ::testing::TestParamInfo<EndCase>& p) { return std::string(p.param.name); });

// Dsp Prog by hand that runs to its last acknowledgement ends ok, once, where it ran.
TEST_F(OutcomeTest, HandStartedDownloadEndsOkOnce) {
  UpdateEngine& e = ReadyInRunMode();
  ASSERT_TRUE(Press(e, &engine::Offers::dsp, &UpdateEngine::DownloadDsp));
  ASSERT_TRUE(WaitForOutcomes(1));
  ExpectNoMoreOutcomesThan(1);
  EXPECT_TRUE(record.outcomes[0].ok());
  EXPECT_EQ(record.outcomes[0].phase, Phase::DspDownload);
  EXPECT_TRUE(record.outcomes[0].text.isEmpty());
  EXPECT_TRUE(dialogs.entries.empty());
}

// Closing the window during an update aborts it: one outcome, no dialog, nothing more sent.
TEST_F(OutcomeTest, CloseAbortsTheUpdateUnderWay) {
  UpdateEngine& e = ReadyInRunMode();
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForPhase(Phase::Isp));
  e.Close();
  ASSERT_EQ(record.outcomes.size(), 1u);
  EXPECT_EQ(record.outcomes[0].kind, OutcomeKind::Aborted);
  EXPECT_EQ(record.outcomes[0].reason, EndReason::Aborted);
  EXPECT_EQ(record.outcomes[0].phase, Phase::Isp);
  EXPECT_GE(record.outcomes[0].ispStep, 2);
  EXPECT_TRUE(dialogs.entries.empty());
  const std::size_t sent = sim->RequestLog().size();
  ExpectNoMoreOutcomesThan(1);
  EXPECT_EQ(sim->RequestLog().size(), sent);
  // Closing with no update under way reports nothing.
  e.Close();
  ExpectNoMoreOutcomesThan(1);
}

// A command given while an update runs supersedes it: that update's one outcome says so, and the
// new one runs to its own outcome.
TEST_F(OutcomeTest, ACommandOverARunningUpdateSupersedesIt) {
  struct Case {
    const char* name;
    void (UpdateEngine::*first)();
    Phase during;
    void (UpdateEngine::*second)();
    Phase secondEnds;
  };
  const Case cases[] = {
      {"Mcu Prog over the ISP", &UpdateEngine::StartUpdate, Phase::Isp, &UpdateEngine::ProgramMcu,
       Phase::Finishing},
      {"Security over a DSP download", &UpdateEngine::DownloadDsp, Phase::DspDownload,
       &UpdateEngine::ExchangeParameters, Phase::Finishing},
      {"Dsp Prog over the exchange", &UpdateEngine::ExchangeParameters, Phase::ParameterExchange,
       &UpdateEngine::DownloadDsp, Phase::DspDownload},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DestroyEngine();
    sim.reset();
    dialogs.entries.clear();
    UpdateEngine& e = ReadyInRunMode();
    (e.*c.first)();
    ASSERT_TRUE(WaitForPhase(c.during));
    (e.*c.second)();
    ASSERT_GE(record.outcomes.size(), 1u);
    EXPECT_EQ(record.outcomes[0].kind, OutcomeKind::Superseded);
    EXPECT_EQ(record.outcomes[0].phase, c.during);
    ASSERT_TRUE(WaitForOutcomes(2, 30000));
    ExpectNoMoreOutcomesThan(2);
    EXPECT_TRUE(record.outcomes[1].ok());
    EXPECT_EQ(record.outcomes[1].phase, c.secondEnds);
  }
}

// A command refused before anything is sent ends at once, from Idle, with why: a build with the
// synthetic payloads on a real bus, or a firmware image that does not load whole.
TEST_F(OutcomeTest, RefusedCommandsEndAtOnceAndSendNothing) {
  {
    Options real;
    real.allowSynthetic = false;
    UpdateEngine& e = MakeEngine(real);
    PlugDevice(kRunProduct);
    ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
    EXPECT_TRUE(e.ProgrammingRefused());
    for (void (UpdateEngine::*command)() : {&UpdateEngine::StartUpdate, &UpdateEngine::ProgramMcu,
                                            &UpdateEngine::ExchangeParameters,
                                            &UpdateEngine::DownloadDsp}) {
      record.outcomes.clear();
      (e.*command)();
      ASSERT_EQ(record.outcomes.size(), 1u);
      EXPECT_EQ(record.outcomes[0].kind, OutcomeKind::Failed);
      EXPECT_EQ(record.outcomes[0].reason, EndReason::Refused);
      EXPECT_EQ(record.outcomes[0].phase, Phase::Idle);
      EXPECT_EQ(record.outcomes[0].text, QLatin1String(engine::texts::kPayloadsRefused));
    }
    RunFor(200);
    EXPECT_EQ(WriteCount(), 0u);
  }
  DestroyEngine();
  dialogs.entries.clear();
  {
    Options bad;
    bad.tables = &BadChecksumTables();
    UpdateEngine& e = MakeEngine(bad);
    EXPECT_FALSE(e.ProgrammingRefused());
    e.StartUpdate();
    ASSERT_EQ(record.outcomes.size(), 1u);
    EXPECT_EQ(record.outcomes[0].reason, EndReason::BadImage);
    EXPECT_EQ(record.outcomes[0].phase, Phase::Idle);
    EXPECT_EQ(record.outcomes[0].text, QLatin1String(images::kCheckSumErrorText));
    // The loader's own plain message, shown once.
    ASSERT_EQ(dialogs.entries.size(), 1u);
    EXPECT_EQ(dialogs.entries[0].kind, engine::MessageDialogs::Kind::Plain);
    EXPECT_EQ(e.CurrentPhase(), Phase::Idle);
  }
}

// The phase machine's transitions: the one-button update's order, where each command starts,
// and Idle from every phase; nothing else.
TEST(PhaseTransitionTest, OnlyTheTableIsAllowed) {
  const Phase all[] = {Phase::Idle,       Phase::EnteringUpdater,   Phase::Isp,
                       Phase::ReturningToFirmware, Phase::ParameterExchange, Phase::DspDue,
                       Phase::DspDownload, Phase::ClosingDue, Phase::Closing, Phase::Finishing};
  const std::vector<std::pair<Phase, Phase>> allowed = {
      {Phase::Idle, Phase::EnteringUpdater},
      {Phase::Idle, Phase::ParameterExchange},
      {Phase::Idle, Phase::DspDownload},
      {Phase::EnteringUpdater, Phase::Isp},
      {Phase::Isp, Phase::Isp},
      {Phase::Isp, Phase::ReturningToFirmware},
      {Phase::ReturningToFirmware, Phase::ParameterExchange},
      {Phase::ParameterExchange, Phase::DspDue},
      {Phase::DspDue, Phase::DspDownload},
      {Phase::DspDownload, Phase::ClosingDue},
      {Phase::ClosingDue, Phase::Closing},
      {Phase::Closing, Phase::Finishing},
  };
  for (const Phase from : all) {
    for (const Phase to : all) {
      bool expected = to == Phase::Idle && from != Phase::Idle;
      for (const auto& [f, t] : allowed) {
        expected = expected || (f == from && t == to);
      }
      EXPECT_EQ(engine::PhaseTransitionAllowed(from, to), expected)
          << engine::PhaseName(from) << " -> " << engine::PhaseName(to);
    }
  }
}

}  // namespace
}  // namespace varnel::testing
