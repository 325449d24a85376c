// The MCU update against the simulated updater, as the device and the user see it: the requests
// in order, the step captions, what the updater said of itself, an updater that answers late or
// repeats itself, an update started with nothing held, images that are refused before anything
// is sent, and every step's failure with what stays set and a later update that succeeds. The
// requests' bytes, the image split, the gate intervals and the packet numbers are the sequence's
// own (machines_test.cpp).
#include <algorithm>
#include <cstdint>
#include <ostream>
#include <span>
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
constexpr Offers kUpdater{.start = true, .security = true};

// The updater's requests of a whole sequence over the small image (150 bytes: Start Program
// carries 48, two program packets the rest).
const std::vector<int> kSequence{0x80, 0x81, 0x82, 0x83, 0x84, 0x81, 0x85, 0x00, 0x00, 0x86};

class IspTest : public EngineFixture {
 protected:
  // Start Program with the updater held, followed to the outcome: the update completes, every
  // request of the sequence sent once and in order, none refused, both images on the device.
  void UpdateCompletesOnce(UpdateEngine& e) {
    ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
    ASSERT_TRUE(Press(e, &Offers::start, &UpdateEngine::StartUpdate));
    ASSERT_TRUE(WaitForOutcomes(1, 60000));
    EXPECT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
    EXPECT_EQ(UpdaterCodes(*sim), kSequence);
    EXPECT_TRUE(sim->Refusals().empty());
    ExpectImagesOnDevice(*sim, SmallTables());
  }
};

// Start Program with the updater held: every request of the sequence reaches it once and in
// order, the captions name each step as it goes (the updater's identity after Get Device ID, the
// program packets counted), the reset shows "No Device" while the updater leaves, and the outcome
// carries what the updater said of itself.
TEST_F(IspTest, TheSequenceAsTheUpdaterAndTheUserSeeIt) {
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  PlugSim(true);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  ASSERT_TRUE(Press(e, &Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  ASSERT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();

  EXPECT_EQ(UpdaterCodes(*sim), kSequence);
  EXPECT_TRUE(sim->Refusals().empty());
  ExpectMcuImageOnDevice(*sim, SmallTables());
  const QStringList expected{"Connect",
                             "Sync Package",
                             "Get Firmware Version",
                             "Get Device ID",
                             "Device ID : 1A2B0904, 00000000, 00000000",
                             "Read Config",
                             "Sync Program",
                             "Start Program",
                             "Mcu Programing 1",
                             "Mcu Programing 2",
                             "MCU Reset"};
  ASSERT_GE(view.captions.size(), expected.size());
  EXPECT_EQ(view.captions.mid(0, expected.size()), expected);
  // After the reset the updater is about to leave (no device shown), then leaves, and the new
  // firmware comes.
  EXPECT_EQ(view.ConnectionChanges(),
            (std::vector<ConnectionState>{ConnectionState::Update, ConnectionState::Leaving,
                                          ConnectionState::None, ConnectionState::Run}));
  const sim::SimConfig defaults;
  EXPECT_EQ(record.outcomes[0].updater,
            (engine::UpdaterIdentity{defaults.deviceId, defaults.config0, defaults.config1}));
}

// An updater that answers each request only once, after the engine's wait for it: the update
// completes, every request sent once, none repeated or skipped.
TEST_F(IspTest, AnUpdaterThatAnswersOnceAfterTheWaitIsHeard) {
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  sim::SimConfig config;
  config.style = sim::ReportStyle::Single;
  PlugSim(true, config);
  UpdateCompletesOnce(e);
}

// An updater slow to take each request in (it repeats its previous reply meanwhile, here for
// 150 ms where the engine's wait is 20 ms) is waited for. A copy of its previous reply is no
// answer even where it happens to echo the new request: the reply to Sync Package
// (81 00 00 00 02 00 00 00 02, byte sum 0x85) is 85 00 00 00 03, and Get Firmware Version
// (82 00 00 00 03) sums to 0x85 too; taken as its answer, the real reply would then fail Get
// Device ID. The short wait after such a copy for another reply is held by hand here: every
// copy of the 150 ms goes through the window on its own, which on a loaded machine under a
// sanitizer can take longer than that wait, and the test is about the copy not counting.
TEST_F(IspTest, ASlowUpdaterThatRepeatsItsPreviousReplyIsWaitedFor) {
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline", "tmRepeat"}});
  PlugSim(true);
  ASSERT_TRUE(SimFault("slow:150"));
  UpdateCompletesOnce(e);
}

// Mcu Prog given with nothing held (no button offers it; a front end may still call it) waits for
// a unit: the first one that appears is the unit under update, bound to its port, and updated.
TEST_F(IspTest, AnUpdateStartedWithNothingHeldTakesTheFirstUnit) {
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  RunFor(100);
  ASSERT_FALSE(e.HeldDevice());
  e.ProgramMcu();
  EXPECT_TRUE(dialogs.entries.empty());
  EXPECT_EQ(e.CurrentPhase(), Phase::EnteringUpdater);
  EXPECT_EQ(e.CurrentUpdate().unitPort, std::string()) << "bound to the first unit taken";
  EXPECT_EQ(e.StatusBarColor(), engine::StatusColor::clRed);
  EXPECT_EQ(e.CurrentOffers(), Offers{});
  EXPECT_EQ(e.Progress().Maximum(), kSmallHexLength / 56 + 1);
  RunFor(300);  // no updater: the wait goes on
  EXPECT_EQ(e.CurrentPhase(), Phase::EnteringUpdater);
  EXPECT_TRUE(record.outcomes.empty());

  PlugSim(true);
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  EXPECT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
  ASSERT_FALSE(view.held.empty());
  const std::string port = view.held[0].port;
  EXPECT_EQ(record.outcomes[0].unitPort, port);
  for (const engine::UpdateState& s : record.phases) {
    if (s.phase == Phase::Isp) {
      ASSERT_TRUE(s.unitPort.has_value());
      EXPECT_EQ(*s.unitPort, port);
    }
  }
  ExpectImagesOnDevice(*sim, SmallTables());
}

// Images that are refused before anything is sent: the device is told nothing and stays held in
// its mode, the window keeps its idle look and everything stays offered. The loader's checksum
// message is a plain one; an image longer than what was loaded is an error.
TEST_F(IspTest, RefusedImagesSendNothingAndLeaveTheOffers) {
  // Records that all cover address 0: each is counted, so the image claims more bytes than were
  // loaded.
  static const std::vector<std::string> overlapping = [] {
    std::vector<std::string> lines(0x11000 / 16 + 1, ":10000000000102030405060708090A0B0C0D0E0F78");
    lines.push_back(":00000001FF");
    return lines;
  }();
  static const std::vector<const char*> overlappingPtrs = [] {
    std::vector<const char*> p;
    for (const std::string& l : overlapping) p.push_back(l.c_str());
    return p;
  }();
  static const images::ImageTables overlongTables{std::span<const char* const>(overlappingPtrs),
                                                  SmallTables().dspProgramWords, true};
  struct Case {
    const char* name;
    const images::ImageTables* tables;
    bool allowSynthetic;
    MessageDialogs::Kind kind;
    EndReason reason;
    const char* text;
  };
  const Case cases[] = {
      {"checksum", &BadChecksumTables(), true, MessageDialogs::Kind::Plain, EndReason::BadImage,
       images::kCheckSumErrorText},
      {"longer than loaded", &overlongTables, true, MessageDialogs::Kind::Error,
       EndReason::BadImage, engine::texts::kFirmwareImageError},
      {"test payloads on a real device", &SmallTables(), false, MessageDialogs::Kind::Error,
       EndReason::Refused, engine::texts::kPayloadsRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.entries.clear();
    auto device = PlugDevice(kRunProduct);
    Options options;
    options.tables = c.tables;
    options.allowSynthetic = c.allowSynthetic;
    UpdateEngine& e = MakeEngine(options);
    ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
    for (bool Offers::*offer : {&Offers::start, &Offers::mcu}) {
      record.outcomes.clear();
      dialogs.entries.clear();
      ASSERT_TRUE(Press(e, offer, offer == &Offers::start ? &UpdateEngine::StartUpdate
                                                          : &UpdateEngine::ProgramMcu));
      ASSERT_EQ(record.outcomes.size(), 1u);
      EXPECT_EQ(record.outcomes[0].reason, c.reason) << engine::ReasonName(record.outcomes[0].reason);
      EXPECT_EQ(record.outcomes[0].text, QLatin1String(c.text));
      ASSERT_EQ(dialogs.entries.size(), 1u);
      EXPECT_EQ(dialogs.entries[0].kind, c.kind);
      EXPECT_EQ(dialogs.entries[0].text, QLatin1String(c.text));
      ExpectIdle(e);
      EXPECT_EQ(e.CurrentOffers(), kAll) << "offered again";
    }
    RunFor(100);
    EXPECT_EQ(WriteCount(), 0u) << "nothing reaches the device";
    EXPECT_EQ(e.Connection(), ConnectionState::Run);
    DestroyEngine();
    bus.Unplug(device);
  }
}

// After a failed MCU update the unit that comes back running its firmware is not taken on into
// the parameter exchange as if its update had succeeded: nothing is sent to it until the user
// starts again.
TEST_F(IspTest, AFailedUpdateIsNotTakenOnWhenTheUnitComesBackRunning) {
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  PlugSim(true);
  ASSERT_TRUE(SimFault("step-checksum:5"));  // Read Config
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  ASSERT_TRUE(Press(e, &Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(1));
  ASSERT_FALSE(record.outcomes[0].ok());

  sim.reset();
  ASSERT_TRUE(RunUntil([&] { return !e.HeldDevice(); }));
  PlugSim(false);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  RunFor(500);
  EXPECT_TRUE(sim->RequestLog().empty());
  EXPECT_EQ(e.CurrentPhase(), Phase::Idle);
  EXPECT_EQ(record.outcomes.size(), 1u);
  EXPECT_EQ(e.CurrentOffers(), kAll);
}

// Every failing step against the simulated updater, by a bad reply or by none within the limit:
// its outcome and message, whether the channel is released (the idle look) or kept with the
// step (the status stays red), that nothing after the failing step reaches the updater, and that
// a new Start Program on the same updater (still repeating what it last sent) succeeds.
struct FailCase {
  const char* name;
  const char* fault;
  std::int32_t step;
  std::size_t requests;  // the updater's requests that went out, the failing one included
  EndReason reason;
  const char* text;
  bool releases;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class IspFailureTest : public EngineFixture, public ::testing::WithParamInterface<FailCase> {};

TEST_P(IspFailureTest, StopsAtTheStepAndALaterUpdateSucceeds) {
  const FailCase& c = GetParam();
  sim::SimConfig config;
  config.leaveDelay = sim::Ms{5};
  config.returnDelay = sim::Ms{20};
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  PlugSim(true, config);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  ASSERT_TRUE(SimFault(c.fault));
  ASSERT_TRUE(Press(e, &Offers::start, &UpdateEngine::StartUpdate));
  if (c.reason == EndReason::NoReply) {
    ASSERT_TRUE(RunUntil([&] {
      return e.CurrentUpdate().phase == Phase::Isp && e.CurrentUpdate().ispStep == c.step &&
             UpdaterCodes(*sim).size() >= c.requests;
    }));
    RunFor(100);  // the updater keeps quiet, or repeats its previous reply
    ASSERT_TRUE(record.outcomes.empty());
    ASSERT_TRUE(timers->Fire("tmDeadline"));
  }
  ASSERT_TRUE(WaitForOutcomes(1, 10000));
  const std::size_t sent = UpdaterCodes(*sim).size();
  RunFor(100);  // a report or a gate that comes late changes nothing

  ASSERT_EQ(record.outcomes.size(), 1u);
  const engine::UpdateOutcome& o = record.outcomes[0];
  EXPECT_EQ(o.kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(o.reason, c.reason) << engine::ReasonName(o.reason);
  EXPECT_EQ(o.phase, Phase::Isp);
  EXPECT_EQ(o.ispStep, c.step);
  EXPECT_EQ(o.text, QLatin1String(c.text));
  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QLatin1String(c.text));
  EXPECT_EQ(e.CurrentPhase(), Phase::Idle);
  EXPECT_FALSE(e.CurrentUpdate().unitPort.has_value());
  // The update is over: Start Program (and Security) offered for a new attempt.
  EXPECT_EQ(e.CurrentOffers(), kUpdater);
  if (c.releases) {
    ExpectIdle(e);
  } else {
    EXPECT_EQ(e.StatusBarColor(), engine::StatusColor::clRed);
  }
  // The requests up to the failing step went out, nothing after it.
  const std::vector<int> codes = UpdaterCodes(*sim);
  ASSERT_EQ(codes.size(), c.requests);
  EXPECT_TRUE(std::equal(codes.begin(), codes.end(), kSequence.begin()));
  EXPECT_EQ(UpdaterCodes(*sim).size(), sent);

  ASSERT_TRUE(Press(e, &Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(2, 30000));
  EXPECT_TRUE(record.outcomes[1].ok()) << record.outcomes[1].text.toStdString();
  const std::vector<int> again = UpdaterCodes(*sim);
  EXPECT_EQ(std::vector<int>(again.begin() + static_cast<std::ptrdiff_t>(sent), again.end()),
            kSequence)
      << "the new attempt starts over with Connect";
  ExpectImagesOnDevice(*sim, SmallTables());
  EXPECT_EQ(dialogs.Texts(), (QStringList{QLatin1String(c.text),
                                          QLatin1String(engine::texts::kProgramOk)}));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IspFailureTest,
    ::testing::Values(
        FailCase{"Connect", "step-checksum:1", 2, 1, EndReason::BadReply, "ISP Start Error !!", true},
        FailCase{"SyncPackage", "step-checksum:2", 3, 2, EndReason::BadReply, "ISP Sync Error !!",
                 true},
        FailCase{"FirmwareVersion", "step-checksum:3", 4, 3, EndReason::BadReply,
                 "Erase All Error !!", false},
        FailCase{"DeviceId", "step-checksum:4", 5, 4, EndReason::BadReply, "Get ID Error !!", true},
        FailCase{"ReadConfig", "step-checksum:5", 6, 5, EndReason::BadReply, "Erase All Error !!",
                 false},
        FailCase{"SyncProgram", "step-checksum:6", 7, 6, EndReason::BadReply, "Erase All Error !!",
                 false},
        FailCase{"StartProgram", "step-checksum:7", 8, 7, EndReason::BadReply,
                 "Program Start Error !!", false},
        FailCase{"ProgramData", "data-checksum:2", 9, 9, EndReason::BadReply,
                 "Program Data Error !!", false},
        // No reply within the limit: the step's own message and channel rule.
        FailCase{"NoReplyToConnect", "no-reply-isp:1", 2, 1, EndReason::NoReply,
                 "ISP Start Error !!", true},
        FailCase{"NoReplyToReadConfig", "no-reply-isp:5", 6, 5, EndReason::NoReply,
                 "Erase All Error !!", false},
        FailCase{"NoReplyToProgramData", "no-reply-isp:9", 9, 9, EndReason::NoReply,
                 "Program Data Error !!", false}),
    [](const ::testing::TestParamInfo<FailCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnel::testing
