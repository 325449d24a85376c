// The parameter exchange: where records are stored, the key derived from them, refusals of
// replies that would reach outside the table or are too short, and the exchange by hand against
// the simulated firmware with rows that lie across records and at the table's end.
#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"
#include "usb/lusb_proc.h"

namespace varnel::testing {
namespace {

using engine::MessageDialogs;
using engine::UpdateEngine;

std::vector<std::uint8_t> Record(std::uint8_t number, std::size_t bytes, std::uint8_t first) {
  std::vector<std::uint8_t> p{number};
  for (std::size_t i = 0; i < bytes; ++i) {
    p.push_back(static_cast<std::uint8_t>(first + i));
  }
  return p;
}

LCmd ParamReply(const std::vector<std::uint8_t>& payload) {
  return LCmd(FramedReply(0xA8, payload));
}

// The state of an exchange in which records 0 to n - 1 have been taken and record n was asked
// for last.
void AwaitRecord(UpdateEngine& w, std::int32_t n) {
  w.paramRound = n;
  w.paramArrived.reset();
  for (std::int32_t r = 0; r < n; ++r) {
    w.paramArrived.set(static_cast<std::size_t>(r));
  }
}

sim::ParameterTable TableOf(const UpdateEngine& w) {
  sim::ParameterTable t{};
  std::copy(w.paramTable.begin(), w.paramTable.end(), t.begin());
  return t;
}

class SecurityTest : public EngineFixture {};

// Only the record asked for last is taken, stored where its number says: a copy of a record
// taken already, or a record not asked for, changes nothing and asks for nothing. The final
// record stores 16 bytes only, and the key comes once all eleven records are in.
TEST_F(SecurityTest, OnlyTheRecordAskedForIsTaken) {
  UpdateEngine& w = MakeEngine();
  w.paramTable.fill(0xEE);
  AwaitRecord(w, 3);
  const auto before = w.paramTable;
  for (const int other : {5, 10, 1, 0, 2}) {
    SCOPED_TRACE(other);
    w.OnParamReply(ParamReply(Record(static_cast<std::uint8_t>(other), 50, 0x40)));
    EXPECT_EQ(w.paramRound, 3);
    EXPECT_EQ(w.paramTable, before);
  }
  w.OnParamReply(ParamReply(Record(3, 50, 0x40)));
  EXPECT_EQ(w.paramRound, 4);
  EXPECT_TRUE(w.paramArrived.test(3));
  for (std::size_t i = 0; i < 50; ++i) {
    ASSERT_EQ(w.paramTable[150 + i], 0x40 + i) << i;
  }
  EXPECT_EQ(w.paramTable[149], 0xEE);
  EXPECT_EQ(w.paramTable[200], 0xEE);
  w.OnParamReply(ParamReply(Record(3, 50, 0x70)));  // a second copy
  EXPECT_EQ(w.paramRound, 4);
  EXPECT_EQ(w.paramTable[150], 0x40);
  EXPECT_EQ(w.CurrentPhase(), engine::Phase::Idle);

  w.paramTable[0] = 3;  // a selector that fits
  AwaitRecord(w, 10);   // the final record, carrying more than 16 bytes
  w.OnParamReply(ParamReply(Record(10, 30, 0x90)));
  EXPECT_EQ(w.paramRound, 11);
  EXPECT_TRUE(w.paramArrived.all());
  for (std::size_t i = 0; i < 16; ++i) {
    ASSERT_EQ(w.paramTable[500 + i], 0x90 + i) << i;
  }
  EXPECT_EQ(w.paramTable[499], 0xEE);
  EXPECT_EQ(w.CurrentPhase(), engine::Phase::DspDue);
  EXPECT_TRUE(w.tmRunStep.isActive());
  EXPECT_EQ(w.scrambleKey, sim::DeriveKey(TableOf(w)));
  EXPECT_TRUE(dialogs.entries.empty());
}

// The key: the 8 bytes 5 into line S of the table, XOR the mask, folded to four bytes, least
// significant first. Only the selector, the mask and those 8 bytes count. The table holds
// i * 7 + 11 at offset i (mod 256); the expected rows and keys are worked out by hand from it.
TEST_F(SecurityTest, KeyDerivation) {
  UpdateEngine& w = MakeEngine();
  struct Case {
    std::uint8_t selector;
    std::uint8_t mask;
    std::array<std::uint8_t, 8> keyRow;  // the table's row XOR the mask
    std::uint32_t key;
  };
  // Line 9 starts at 149: its row (149..156) lies across records 2 and 3; line 31 is the last
  // that fits (501..508, in the final record). The mask cancels in the fold: it shows in the
  // row only.
  const Case cases[] = {
      // Row 5..12: 2E 35 3C 43 4A 51 58 5F; 2E^4A 35^51 3C^58 43^5F = 64 64 64 1C.
      {0, 0x00, {0x2E, 0x35, 0x3C, 0x43, 0x4A, 0x51, 0x58, 0x5F}, 0x1C646464},
      // Row 149..156: 1E 25 2C 33 3A 41 48 4F; 1E^3A 25^41 2C^48 33^4F = 24 64 64 7C.
      {9, 0x5A, {0x44, 0x7F, 0x76, 0x69, 0x60, 0x1B, 0x12, 0x15}, 0x7C646424},
      // Row 213..220: DE E5 EC F3 FA 01 08 0F; DE^FA E5^01 EC^08 F3^0F = 24 E4 E4 FC.
      {13, 0xFF, {0x21, 0x1A, 0x13, 0x0C, 0x05, 0xFE, 0xF7, 0xF0}, 0xFCE4E424},
      // Row 501..508: BE C5 CC D3 DA E1 E8 EF; BE^DA C5^E1 CC^E8 D3^EF = 64 24 24 3C.
      {31, 0x3C, {0x82, 0xF9, 0xF0, 0xEF, 0xE6, 0xDD, 0xD4, 0xD3}, 0x3C242464},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.selector));
    for (std::size_t i = 0; i < w.paramTable.size(); ++i) {
      w.paramTable[i] = static_cast<std::uint8_t>(i * 7 + 11);
    }
    w.paramTable[0] = c.selector;
    w.paramTable[2] = c.mask;
    w.DeriveScrambleKey();
    EXPECT_EQ(w.scrambleKey, c.key);
    EXPECT_EQ(w.scrambleKey, sim::DeriveKey(TableOf(w))) << "the simulated firmware agrees";
    EXPECT_TRUE(std::equal(c.keyRow.begin(), c.keyRow.end(), w.keyRow.begin()));

    // Every other byte may change without changing the key.
    const std::size_t row = 5 + 16u * c.selector;
    for (std::size_t i = 1; i < w.paramTable.size(); ++i) {
      if (i != 2 && (i < row || i >= row + 8)) {
        w.paramTable[i] = static_cast<std::uint8_t>(~w.paramTable[i]);
      }
    }
    w.DeriveScrambleKey();
    EXPECT_EQ(w.scrambleKey, c.key);
  }
}

// Replies that would put bytes outside the table, and a selector that would read outside it,
// are refused: nothing stored, the count and the key unchanged, no hand-over, an error shown,
// the automation reset so that Start Program can begin a new update. Record 10 counts only when
// it is asked for, last, as the final record of 16 bytes: it never reaches past the table.
TEST_F(SecurityTest, RefusesRecordsAndSelectorsOutsideTheTable) {
  enum Outcome { kStored, kIgnored, kRefused };
  struct Case {
    const char* name;
    std::int32_t round;
    std::uint8_t record;
    std::uint8_t selector;
    Outcome outcome;
  };
  const Case cases[] = {
      {"record 9 of 50 bytes fits", 9, 9, 0, kStored},
      {"record 10 while record 0 is asked for", 0, 10, 0, kIgnored},
      {"record 200", 4, 200, 0, kRefused},
      {"final record 10 fits", 10, 10, 31, kStored},
      {"final record 11 does not", 10, 11, 0, kRefused},
      {"selector 32", 10, 10, 32, kRefused},
      {"selector 255", 10, 10, 255, kRefused},
  };
  UpdateEngine& w = MakeEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.entries.clear();
    w.paramTable.fill(0x11);
    w.paramTable[0] = c.selector;
    AwaitRecord(w, c.round);
    w.EnterPhase(engine::Phase::ParameterExchange);
    w.scrambleKey = 0xCAFEF00D;
    const auto before = w.paramTable;
    w.OnParamReply(ParamReply(Record(c.record, 50, 0x80)));
    if (c.outcome == kIgnored) {
      EXPECT_TRUE(dialogs.entries.empty());
      EXPECT_EQ(w.paramRound, c.round);
      EXPECT_EQ(w.paramTable, before);
      EXPECT_EQ(w.scrambleKey, 0xCAFEF00Du);
      EXPECT_EQ(w.CurrentPhase(), engine::Phase::ParameterExchange);
    } else if (c.outcome == kRefused) {
      EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("Parameter Data Error !!")});
      EXPECT_EQ(w.scrambleKey, 0xCAFEF00Du);
      EXPECT_EQ(w.CurrentPhase(), engine::Phase::Idle);
      EXPECT_FALSE(w.tmRunStep.isActive());
      if (c.selector <= 31) {  // a bad record number: the reply is ignored whole
        EXPECT_EQ(w.paramRound, c.round);
        EXPECT_EQ(w.paramTable, before);
      }
    } else {
      EXPECT_TRUE(dialogs.entries.empty());
      EXPECT_EQ(w.paramRound, c.round + 1);
      EXPECT_NE(w.paramTable, before);
    }
    w.tmRunStep.stop();
  }
}

// A reply too short for its record is refused whole, like one that names a record outside the
// table: nothing stored, the count unchanged, no request, the same error, and no exception (nor
// its text) reaches the user.
TEST_F(SecurityTest, ShortReplyIsRefusedWhole) {
  struct Case {
    const char* name;
    std::int32_t round;
    std::vector<std::uint8_t> payload;
  };
  const Case cases[] = {
      {"record of 49 bytes", 2, Record(2, 49, 0x30)},
      {"final record of 15 bytes", 10, Record(10, 15, 0x30)},
      {"empty payload", 0, {}},
  };
  UpdateEngine& w = MakeEngine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.entries.clear();
    w.paramTable.fill(0xEE);
    AwaitRecord(w, c.round);
    w.EnterPhase(engine::Phase::ParameterExchange);
    w.scrambleKey = 7;
    const auto before = w.paramTable;
    EXPECT_NO_THROW(w.OnParamReply(ParamReply(c.payload)));
    EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral("Parameter Data Error !!")});
    EXPECT_EQ(w.paramRound, c.round);
    EXPECT_EQ(w.paramTable, before);
    EXPECT_EQ(w.scrambleKey, 7u);
    EXPECT_EQ(w.CurrentPhase(), engine::Phase::Idle);
    EXPECT_FALSE(w.tmRunStep.isActive());
  }
}

// Security outside run mode sends nothing and changes nothing.
TEST_F(SecurityTest, OnlyInRunMode) {
  for (const bool updaterPresent : {true, false}) {
    SCOPED_TRACE(updaterPresent ? "updater held" : "no device");
    std::shared_ptr<hid::VirtualDevice> device;
    if (updaterPresent) {
      device = PlugDevice(kUpdateProduct);
    }
    UpdateEngine& w = MakeEngine();
    if (updaterPresent) {
      ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Update));
    } else {
      RunFor(50);  // the first scan has found nothing
      ASSERT_EQ(w.hidDevice, nullptr);
    }
    w.paramRound = 11;
    w.ExchangeParameters();
    RunFor(30);
    EXPECT_EQ(w.usbProc, nullptr);
    EXPECT_EQ(w.paramRound, 11);
    EXPECT_EQ(w.ispStep, 0);
    EXPECT_EQ(w.StatusBarColor(), engine::StatusColor::clBtnFace);
    EXPECT_EQ(WriteCount(), 0u);
    DestroyEngine();
    if (device) {
      bus.Unplug(device);
    }
  }
}

// ---- against the simulated firmware ----

struct ExchangeCase {
  const char* name;
  std::uint8_t selector;
};

class SecurityExchangeTest : public EngineFixture,
                             public ::testing::WithParamInterface<ExchangeCase> {};

// Security by hand: eleven requests 0 to 10, code 0x1A once right after the first reply, the
// device's key, then the DSP download and the closing exchange follow by themselves.
TEST_P(SecurityExchangeTest, ByHandThenTheRestFollows) {
  sim::SimConfig config;
  config.parameters[0] = GetParam().selector;
  UpdateEngine& w = MakeEngine();
  int oks = 0;
  QObject::connect(&w, &engine::UpdateEngine::programOk, [&] { ++oks; });
  PlugSim(false, config);
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
  ASSERT_TRUE(w.CurrentOffers().security);
  w.ExchangeParameters();
  EXPECT_EQ(w.StepCaption(), QStringLiteral("Parameter Data"));
  EXPECT_EQ(w.StatusBarColor(), engine::StatusColor::clRed);
  ASSERT_TRUE(RunUntil([&] { return oks == 1; }, 10000))
      << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();

  EXPECT_EQ(w.scrambleKey, sim->DeviceKey());
  EXPECT_EQ(w.scrambleKey, sim::DeriveKey(config.parameters));
  EXPECT_EQ(w.paramRound, 11);
  for (std::size_t i = 0; i < w.paramTable.size(); ++i) {
    ASSERT_EQ(w.paramTable[i], config.parameters[i]) << i;
  }
  // The firmware's requests in order: 0x10, record 0, 0x1A, records 1 to 10, then the download.
  std::vector<int> order;
  for (const sim::LoggedRequest& r : Requests(*sim, sim::Mode::Run)) {
    const int code = r.report[6];
    if (code == 0x53) break;
    order.push_back(code == 0xA8 ? 0xA800 + r.report[7] : code);
  }
  std::vector<int> expected{0x10, 0xA800, 0x1A};
  for (int n = 1; n <= 10; ++n) expected.push_back(0xA800 + n);
  expected.push_back(0x10);  // Dsp Prog opens its own channel
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(RunUntil([&] { return sim->DspRunning(); }, 2000));
  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral(" Program OK !! ")});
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
// whole table of this unit (not from zeros or the previous unit's bytes), and the DSP program
// reaches the device as it unscrambles it. One engine updates the units one after the other.
TEST_F(SecurityTest, ReplyTwiceAtEveryRecord) {
  // Framed commands of the exchange: 1 = 0x10, 2 = record 0, 3 = 0x1A, 4 = record 1, ...,
  // 13 = record 10.
  const std::uint8_t selectors[] = {0, 4, 9, 13, 17, 22, 28, 29, 30, 31, 28};
  UpdateEngine& w = MakeEngine();
  int oks = 0;
  QObject::connect(&w, &engine::UpdateEngine::programOk, [&] { ++oks; });
  for (std::uint8_t record = 0; record <= 10; ++record) {
    SCOPED_TRACE("duplicate of record " + std::to_string(record) + ", selector " +
                 std::to_string(selectors[record]));
    sim::SimConfig config;
    for (std::size_t i = 0; i < config.parameters.size(); ++i) {
      config.parameters[i] = static_cast<std::uint8_t>(config.parameters[i] ^ (37 * record + 1));
    }
    config.parameters[0] = selectors[record];
    PlugSim(false, config);
    ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
    std::string error;
    const int command = record == 0 ? 2 : record + 3;
    ASSERT_TRUE(sim->AddFault("double-reply:" + std::to_string(command), &error)) << error;
    ASSERT_TRUE(w.CurrentOffers().security);
    w.ExchangeParameters();
    EXPECT_TRUE(std::all_of(w.paramTable.begin(), w.paramTable.end(),
                            [](std::uint8_t b) { return b == 0; }))
        << "the previous unit's records are cleared";
    ASSERT_TRUE(RunUntil([&] { return oks == record + 1; }, 10000))
        << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();

    std::vector<int> asked;
    for (const sim::LoggedRequest& r : FramedRequests(*sim, 0xA8)) {
      asked.push_back(r.report[7]);
    }
    EXPECT_EQ(asked, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(FramedRequests(*sim, 0x1A).size(), 1u);
    EXPECT_EQ(w.paramRound, 11);
    EXPECT_EQ(TableOf(w), config.parameters);
    EXPECT_EQ(w.scrambleKey, sim->DeviceKey());
    const std::vector<std::uint8_t> dsp = ExpectedDspMemory(SmallTables());
    const std::vector<std::uint8_t> memory = sim->DspMemory();
    ASSERT_GE(memory.size(), dsp.size());
    EXPECT_TRUE(std::equal(dsp.begin(), dsp.end(), memory.begin())) << "DSP program";
    EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral(" Program OK !! ")});
    dialogs.entries.clear();

    sim.reset();  // this unit leaves; the next one comes
    ASSERT_TRUE(RunUntil([&] { return w.hidDevice == nullptr; }));
  }
}

// Faulty replies of the firmware, or none at all, end the exchange where they arrive: an error
// is shown, no further request goes out, no key is taken, the channel is released and the
// automation reset; a new exchange starts over on a new channel and succeeds once the
// device answers properly.
struct BadReplyCase {
  const char* name;
  const char* fault;
  std::size_t requestsSent;  // parameter requests that went out before the exchange stopped
  const char* text;
  bool spent;                // the fault strikes once: a second exchange succeeds
};

class SecurityBadReplyTest : public EngineFixture, public ::testing::WithParamInterface<BadReplyCase> {};

TEST_P(SecurityBadReplyTest, StopsTheExchange) {
  const BadReplyCase& c = GetParam();
  UpdateEngine& w = MakeEngine();
  PlugSim(false);
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
  std::string error;
  ASSERT_TRUE(sim->AddFault(c.fault, &error)) << error;
  w.phaseLimits.replyMs = 1000;
  ASSERT_TRUE(w.CurrentOffers().security);
  w.ExchangeParameters();
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }, 5000));
  RunFor(100);

  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QLatin1String(c.text));
  EXPECT_EQ(FramedRequests(*sim, 0xA8).size(), c.requestsSent);
  EXPECT_EQ(w.scrambleKey, 0u);
  EXPECT_EQ(w.CurrentPhase(), engine::Phase::Idle);
  EXPECT_FALSE(w.tmRunStep.isActive());
  EXPECT_TRUE(FramedRequests(*sim, 0x53).empty());
  ExpectIdle(w);
  EXPECT_TRUE(w.CurrentOffers().start);

  // A second exchange: a new channel, the count starts over.
  if (!c.spent) {
    return;
  }
  w.phaseLimits.replyMs = 5000;
  int oks = 0;
  QObject::connect(&w, &engine::UpdateEngine::dspDownloadEnded, [&] { ++oks; });
  ASSERT_TRUE(w.CurrentOffers().security);
  w.ExchangeParameters();
  ASSERT_NE(w.usbProc, nullptr);
  EXPECT_EQ(w.usbProc->WaitTimeout(), 5000);
  EXPECT_EQ(w.paramRound, 0);
  ASSERT_TRUE(RunUntil([&] { return oks == 1; }, 5000))
      << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
  EXPECT_EQ(w.scrambleKey, sim->DeviceKey());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, SecurityBadReplyTest,
    ::testing::Values(
        BadReplyCase{"RecordNumberOutOfRange", "bad-record-number:3", 4, "Parameter Data Error !!",
                     true},
        BadReplyCase{"FinalRecordNumberOutOfRange", "bad-record-number:10", 11,
                     "Parameter Data Error !!", true},
        BadReplyCase{"SelectorOutOfRange", "bad-selector:32", 11, "Parameter Data Error !!",
                     false},
        BadReplyCase{"ShortRecord", "short-record:2", 3, "Parameter Data Error !!", true},
        // Framed commands: 1 = 0x10, 2 = record 0, 3 = 0x1A, 4 = record 1, 5 = record 2.
        BadReplyCase{"NoReply", "no-reply-run:5", 3, "Dsp Program Error !!", true}),
    [](const ::testing::TestParamInfo<BadReplyCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnel::testing
