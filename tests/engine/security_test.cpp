// The parameter exchange against the simulated firmware, through the engine's interface: Security
// by hand and what follows it, rows of the key that lie across records and at the table's end, a
// firmware that answers twice, faulty replies or none, and Security where there is no running
// firmware. The records' framing, where they are stored and the key's derivation are the
// exchange's own (machines_test.cpp); here the key shows in the DSP program the device
// unscrambles with its own.
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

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

// The firmware's requests before the DSP download in the order it received them: 0x10, then each
// record request as 0xA800 + its record, 0x1A as itself.
std::vector<int> ExchangeOrder(const sim::SimDevice& device) {
  std::vector<int> order;
  for (const sim::LoggedRequest& r : Requests(device, sim::Mode::Run)) {
    if (r.report.size() <= 7) continue;
    const int code = r.report[6];
    if (code == 0x53) break;
    order.push_back(code == 0xA8 ? 0xA800 + r.report[7] : code);
  }
  return order;
}

class SecurityTest : public EngineFixture {};

// Security is offered with a device held and no update under way, but the exchange needs the
// running firmware: with the updater held it sends nothing and starts nothing; with no device it
// is not offered, and given anyway it does nothing.
TEST_F(SecurityTest, NothingWithoutTheRunningFirmware) {
  for (const bool updaterPresent : {true, false}) {
    SCOPED_TRACE(updaterPresent ? "updater held" : "no device");
    std::shared_ptr<hid::VirtualDevice> device;
    if (updaterPresent) {
      device = PlugDevice(kUpdateProduct);
    }
    UpdateEngine& e = MakeEngine();
    if (updaterPresent) {
      ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
      EXPECT_TRUE(e.CurrentOffers().security);
      EXPECT_FALSE(e.CurrentOffers().dsp);
    } else {
      RunFor(100);  // the first scan has found nothing
      ASSERT_FALSE(e.HeldDevice());
      EXPECT_FALSE(e.CurrentOffers().security);
    }
    e.ExchangeParameters();
    RunFor(100);
    EXPECT_EQ(WriteCount(), 0u);
    EXPECT_TRUE(record.outcomes.empty());
    EXPECT_TRUE(record.phases.empty());
    ExpectIdle(e);
    EXPECT_TRUE(dialogs.entries.empty());
    DestroyEngine();
    if (device) {
      bus.Unplug(device);
    }
  }
}

struct ExchangeCase {
  const char* name;
  std::uint8_t selector;
};

void PrintTo(const ExchangeCase& c, std::ostream* os) { *os << c.name; }

class SecurityExchangeTest : public EngineFixture,
                             public ::testing::WithParamInterface<ExchangeCase> {};

// Security by hand: eleven record requests 0 to 10, code 0x1A once right after the first reply;
// the DSP download with the device's key and the closing exchange follow by themselves, and the
// device unscrambles the DSP program whole.
TEST_P(SecurityExchangeTest, ByHandThenTheRestFollows) {
  sim::SimConfig config;
  config.parameters[0] = GetParam().selector;
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  PlugSim(false, config);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  ASSERT_TRUE(Press(e, &Offers::security, &UpdateEngine::ExchangeParameters));
  EXPECT_EQ(e.CurrentPhase(), Phase::ParameterExchange);
  EXPECT_EQ(e.StepCaption(), QStringLiteral("Parameter Data"));
  EXPECT_EQ(e.StatusBarColor(), engine::StatusColor::clRed);
  EXPECT_EQ(e.CurrentPhaseProgress(), (engine::PhaseProgress{0, 11}));
  EXPECT_EQ(e.CurrentOffers(), Offers{});
  ASSERT_TRUE(WaitForOutcomes(1, 10000));
  EXPECT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
  EXPECT_EQ(record.outcomes[0].phase, Phase::Finishing);

  std::vector<int> expected{0x10, 0xA800, 0x1A};
  for (int n = 1; n <= 10; ++n) expected.push_back(0xA800 + n);
  expected.push_back(0x10);  // the download opens its own channel
  EXPECT_EQ(ExchangeOrder(*sim), expected);
  EXPECT_EQ(sim->DeviceKey(), sim::DeriveKey(config.parameters));
  ExpectDspProgramOnDevice(*sim, SmallTables());
  EXPECT_TRUE(RunUntil([&] { return sim->DspRunning(); }, 2000));
  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral(" Program OK !! ")});
  EXPECT_TRUE(sim->Refusals().empty());
  EXPECT_EQ(e.CurrentOffers(), kAll);
}

INSTANTIATE_TEST_SUITE_P(Rows, SecurityExchangeTest,
                         ::testing::Values(ExchangeCase{"RowAcrossTwoRecords", 9},
                                           ExchangeCase{"RowInTheFinalRecord", 31}),
                         [](const ::testing::TestParamInfo<ExchangeCase>& p) {
                           return std::string(p.param.name);
                         });

// A device that answers one parameter request twice, on each record in turn, each unit with its
// own records and a selector from across the range (28 to 31 among them, whose rows lie in the
// last records): every record is asked for once, in order, the key is derived only from the
// whole table of this unit (not from zeros or the previous unit's bytes), so the DSP program
// reaches the device as it unscrambles it. One engine updates the units one after the other.
TEST_F(SecurityTest, ReplyTwiceAtEveryRecord) {
  // Framed commands of the exchange: 1 = 0x10, 2 = record 0, 3 = 0x1A, 4 = record 1, ...,
  // 13 = record 10.
  const std::uint8_t selectors[] = {0, 4, 9, 13, 17, 22, 28, 29, 30, 31, 28};
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  for (std::uint8_t record_ = 0; record_ <= 10; ++record_) {
    SCOPED_TRACE("duplicate of record " + std::to_string(record_) + ", selector " +
                 std::to_string(selectors[record_]));
    sim::SimConfig config;
    for (std::size_t i = 0; i < config.parameters.size(); ++i) {
      config.parameters[i] = static_cast<std::uint8_t>(config.parameters[i] ^ (37 * record_ + 1));
    }
    config.parameters[0] = selectors[record_];
    PlugSim(false, config);
    ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
    const int command = record_ == 0 ? 2 : record_ + 3;
    ASSERT_TRUE(SimFault("double-reply:" + std::to_string(command)));
    ASSERT_TRUE(Press(e, &Offers::security, &UpdateEngine::ExchangeParameters));
    ASSERT_TRUE(WaitForOutcomes(record_ + 1u, 10000))
        << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
    EXPECT_TRUE(record.outcomes.back().ok()) << record.outcomes.back().text.toStdString();

    std::vector<int> asked;
    for (const sim::LoggedRequest& r : FramedRequests(*sim, 0xA8)) {
      asked.push_back(r.report[7]);
    }
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(FramedRequests(*sim, 0x1A).size(), 1u);
    ExpectDspProgramOnDevice(*sim, SmallTables());
    EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral(" Program OK !! ")});
    dialogs.entries.clear();

    sim.reset();  // this unit leaves; the next one comes
    ASSERT_TRUE(RunUntil([&] { return !e.HeldDevice(); }));
  }
}

// Faulty replies of the firmware, or none at all, end the exchange where they arrive: one
// outcome and one error, no further record asked for, no DSP chunk, the channel released and the
// idle look, everything offered again; a new exchange starts over and succeeds once the device
// answers properly.
struct BadReplyCase {
  const char* name;
  const char* fault;
  std::size_t requestsSent;  // record requests that went out before the exchange stopped
  EndReason reason;
  const char* text;
  bool spent;  // the fault strikes once: a second exchange succeeds
};

void PrintTo(const BadReplyCase& c, std::ostream* os) { *os << c.name; }

class SecurityBadReplyTest : public EngineFixture,
                             public ::testing::WithParamInterface<BadReplyCase> {};

TEST_P(SecurityBadReplyTest, StopsTheExchange) {
  const BadReplyCase& c = GetParam();
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  PlugSim(false);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  ASSERT_TRUE(SimFault(c.fault));
  ASSERT_TRUE(Press(e, &Offers::security, &UpdateEngine::ExchangeParameters));
  if (c.reason == EndReason::NoReply) {
    ASSERT_TRUE(RunUntil([&] { return FramedRequests(*sim, 0xA8).size() == c.requestsSent; }));
    RunFor(100);
    ASSERT_TRUE(record.outcomes.empty());
    ASSERT_TRUE(timers->Fire("tmDeadline"));
  }
  ASSERT_TRUE(WaitForOutcomes(1, 5000));
  RunFor(100);

  ASSERT_EQ(record.outcomes.size(), 1u);
  const engine::UpdateOutcome& o = record.outcomes[0];
  EXPECT_EQ(o.kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(o.reason, c.reason) << engine::ReasonName(o.reason);
  EXPECT_EQ(o.phase, Phase::ParameterExchange);
  EXPECT_EQ(o.text, QLatin1String(c.text));
  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QLatin1String(c.text));
  EXPECT_EQ(FramedRequests(*sim, 0xA8).size(), c.requestsSent);
  EXPECT_TRUE(FramedRequests(*sim, 0x53).empty());
  ExpectIdle(e);
  EXPECT_EQ(e.CurrentOffers(), kAll);

  if (!c.spent) {
    return;
  }
  // A second exchange: every record asked for again from record 0, and the rest follows.
  const std::size_t before = FramedRequests(*sim, 0xA8).size();
  ASSERT_TRUE(Press(e, &Offers::security, &UpdateEngine::ExchangeParameters));
  ASSERT_TRUE(WaitForOutcomes(2, 10000));
  EXPECT_TRUE(record.outcomes[1].ok()) << record.outcomes[1].text.toStdString();
  const std::vector<sim::LoggedRequest> all = FramedRequests(*sim, 0xA8);
  ASSERT_EQ(all.size(), before + 11);
  EXPECT_EQ(all[before].report[7], 0);
  ExpectDspProgramOnDevice(*sim, SmallTables());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SecurityBadReplyTest,
    ::testing::Values(
        BadReplyCase{"RecordNumberOutOfRange", "bad-record-number:3", 4, EndReason::BadReply,
                     "Parameter Data Error !!", true},
        BadReplyCase{"FinalRecordNumberOutOfRange", "bad-record-number:10", 11,
                     EndReason::BadReply, "Parameter Data Error !!", true},
        BadReplyCase{"SelectorOutOfRange", "bad-selector:32", 11, EndReason::BadReply,
                     "Parameter Data Error !!", false},
        BadReplyCase{"ShortRecord", "short-record:2", 3, EndReason::BadReply,
                     "Parameter Data Error !!", true},
        // Framed commands: 1 = 0x10, 2 = record 0, 3 = 0x1A, 4 = record 1, 5 = record 2.
        BadReplyCase{"NoReply", "no-reply-run:5", 3, EndReason::NoReply, "Dsp Program Error !!",
                     true}),
    [](const ::testing::TestParamInfo<BadReplyCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnel::testing
