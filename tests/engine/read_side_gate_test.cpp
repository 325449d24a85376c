// The ISP's reply gate as the device sees it: the updater may repeat its previous reply until a
// request reaches it, so after each request the engine takes only a report that came once the
// request had been written and its interval had passed, one per request (the gate has no tick:
// it opens with the first report that came once due). The read thread drops the reports that came before that moment, so a streaming
// updater's early copies never reach the engine, and it never drops the one reply of an updater
// that answers once. Observed through the requests the device receives, the outcome of the
// update and its transcript (which says where each report was dropped), never through the
// engine's insides.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/texts.h"
#include "engine/transcript.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using engine::OutcomeKind;
using engine::Phase;
using engine::UpdateEngine;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using Bytes = std::vector<std::uint8_t>;

// Every line the engine adds to its transcript, with its time.
class MemoryTranscript : public engine::Transcript {
 public:
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  void Add(Clock::time_point at, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({at, text});
  }
  using engine::Transcript::Add;
  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The lines that contain `part`.
  std::vector<Line> With(const std::string& part) const {
    std::vector<Line> out;
    for (const Line& l : Lines()) {
      if (l.text.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// What the transcript says of a report the read thread dropped, and of a write that returned.
constexpr char kDroppedAsRead[] = "dropped as it was read";
constexpr char kWrittenIn[] = "-- written in ";

// The updater's good reply to `request` (64 bytes as the device got them): the byte sum of the
// request in bytes 0 to 3 (little-endian) and its packet number in bytes 4 to 7.
Bytes GoodReply(const Bytes& request) {
  Bytes reply(64, 0);
  std::uint32_t sum = 0;
  for (const std::uint8_t b : request) sum += b;
  for (std::size_t i = 0; i < 4; ++i) reply[i] = static_cast<std::uint8_t>(sum >> (8 * i));
  for (std::size_t i = 4; i < 8 && i < request.size(); ++i) reply[i] = request[i];
  return reply;
}

// A reply whose echo is off by one bit: taken as the reply, it fails the step. Each `salt` gives
// a different report, so that none of them reads as a repeat of another.
Bytes WrongReply(const Bytes& request, std::uint8_t salt) {
  Bytes reply = GoodReply(request);
  reply[0] ^= 0x01;
  reply[63] = salt;
  return reply;
}

class ReadSideGateTest : public EngineFixture {
 protected:
  // The engine goes first: a write may be held in the device's write handler, which reads this
  // fixture's members.
  ~ReadSideGateTest() override {
    release_ = true;
    DestroyEngine();
  }

  // The engine with a transcript, `manual` timers moved on by the test.
  UpdateEngine& MakeRecordedEngine(std::set<std::string> manual = {}) {
    engine::EngineSetup setup;
    setup.bus = &bus;
    setup.tables = &SmallTables();
    setup.dialogs = &dialogs;
    setup.transcript = &transcript;
    if (!manual.empty()) {
      timers = std::make_unique<ManualTimers>(std::move(manual));
      setup.timers = timers.get();
    }
    updateEngine = std::make_unique<UpdateEngine>(setup);
    record = EngineRecord{};
    record.Follow(*updateEngine);
    return *updateEngine;
  }

  // A bare updater that answers only what the test pushes. Its write handler keeps each request
  // (the 64 bytes after the report id), holds the write of request number `holdIndex_` until
  // `release_` is set, and pushes a wrong reply to request `wrongInsideIndex_` before that
  // write returns.
  void PlugScriptedUpdater() {
    updater_ = std::make_shared<hid::VirtualDevice>(kVendor, kUpdateProduct);
    updater_->SetWriteHandler([this](const std::uint8_t* report, std::size_t length) {
      const Bytes request(report + 1, report + length);
      std::size_t index = 0;
      {
        std::lock_guard<std::mutex> lock(requestsMutex_);
        requests_.push_back(request);
        index = requests_.size();
      }
      if (index == holdIndex_.load()) {
        holding_ = true;
        while (!release_.load()) std::this_thread::sleep_for(milliseconds(1));
        holding_ = false;
      }
      if (index == wrongInsideIndex_.load()) {
        updater_->PushInput(WrongReply(request, 0xA0));
      }
    });
    bus.Plug(updater_);
  }
  std::vector<Bytes> Requests() const {
    std::lock_guard<std::mutex> lock(requestsMutex_);
    return requests_;
  }

  // When the write of the `n`-th report (from 1) returned, from the transcript.
  std::optional<Clock::time_point> WrittenAt(std::size_t n) const {
    const std::vector<MemoryTranscript::Line> written = transcript.With(kWrittenIn);
    if (written.size() < n) return std::nullopt;
    return written[n - 1].at;
  }

  // Pushes `report` once it has certainly come after the `n`-th request's reply was due: `gate`
  // after the write returned, and after the gate was armed (before the test got control back).
  void PushAfterDue(std::size_t n, milliseconds gate, const Bytes& report) {
    ASSERT_TRUE(RunUntil([&] { return WrittenAt(n).has_value(); }));
    const Clock::time_point due = std::max(*WrittenAt(n), Clock::now()) + gate + milliseconds(5);
    ASSERT_TRUE(RunUntil([&] { return Clock::now() >= due; }));
    updater_->PushInput(report);
  }

  std::size_t ReportsDroppedAsRead() const { return transcript.With(kDroppedAsRead).size(); }

  MemoryTranscript transcript;
  std::shared_ptr<hid::VirtualDevice> updater_;
  mutable std::mutex requestsMutex_;
  std::vector<Bytes> requests_;
  std::atomic<std::size_t> holdIndex_{0};
  std::atomic<std::size_t> wrongInsideIndex_{0};
  std::atomic<bool> holding_{false};
  std::atomic<bool> release_{true};
};

// What the updater does around one request of the sequence.
struct StepScript {
  const char* name;
  std::uint8_t code;  // the request's first byte
  int gateMs;         // how long after its write its reply is due
  // The write is held this long in the device (0: not held): the interval counted from the
  // gate's arming passes before the request has been written.
  int holdMs;
  bool wrongWhileHeld;       // a wrong reply comes while the write is held
  bool wrongInsideWrite;     // a wrong reply comes just before the write returns
  bool wrongAfterWrite;      // a wrong reply comes after the write, well before it is due
  bool wrongCopyAfterReply;  // a wrong copy comes right behind the good reply
};

// The updater's sequence up to the first program packet, with wrong replies at every moment
// the gate must not take one: before the request was written (also once the interval counted
// from the gate's arming has passed), after the write but before the interval had passed (also
// when the write itself came after the interval counted from the arming), and right behind the
// reply taken. Each wrong reply would fail its step if taken. After each, the good reply comes
// once, after it was due, and the sequence goes on: each is taken because it came after it was
// due.
TEST_F(ReadSideGateTest, OnlyAReplyThatCameOnceItWasDueIsTaken) {
  const StepScript steps[] = {
      {"Connect", 0x80, 20, 100, true, true, false, false},
      {"Sync Package", 0x81, 20, 0, false, true, false, false},
      {"Get Firmware Version", 0x82, 20, 0, false, false, false, true},
      {"Get Device ID", 0x83, 20, 0, false, false, false, false},
      {"Read Config", 0x84, 20, 0, false, false, false, false},
      {"Sync Program", 0x81, 20, 0, false, false, false, false},
      // Held beyond its interval: the interval counts from the write, not from the tick.
      {"Start Program", 0x85, 1000, 1200, false, false, true, false},
  };
  constexpr std::size_t kSteps = std::size(steps);
  PlugScriptedUpdater();
  UpdateEngine& e = MakeRecordedEngine({"tmDeadline"});
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Update));

  const auto arm = [&](std::size_t n) {
    const StepScript& s = steps[n - 1];
    release_ = s.holdMs == 0;
    holdIndex_ = s.holdMs > 0 ? n : 0;
    wrongInsideIndex_ = s.wrongInsideWrite ? n : 0;
  };
  arm(1);
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  std::uint8_t salt = 0;
  for (std::size_t n = 1; n <= kSteps; ++n) {
    const StepScript& s = steps[n - 1];
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(RunUntil([&] { return Requests().size() >= n; }, 5000));
    const Bytes request = Requests()[n - 1];
    ASSERT_EQ(request[0], s.code);
    if (s.holdMs > 0) {
      ASSERT_TRUE(RunUntil([&] { return holding_.load(); }));
      const Clock::time_point armed = Clock::now();  // the gate was armed before this
      if (s.wrongWhileHeld) {
        // Once the interval counted from the arming has passed, so the read thread passes it
        // on: the engine itself must see that its request has not been written yet.
        ASSERT_TRUE(RunUntil([&] { return Clock::now() >= armed + milliseconds(s.gateMs + 5); }));
        updater_->PushInput(WrongReply(request, ++salt));
        RunFor(100);
      }
      RunFor(s.holdMs);
      release_ = true;
    }
    ASSERT_TRUE(RunUntil([&] { return WrittenAt(n).has_value(); }));
    if (s.wrongAfterWrite) {
      updater_->PushInput(WrongReply(request, ++salt));
      if (Clock::now() >= *WrittenAt(n) + milliseconds(s.gateMs)) {
        GTEST_SKIP() << "the machine was too slow to send a report before the reply was due";
      }
    }
    RunFor(150);
    EXPECT_EQ(Requests().size(), n) << "a report that came too early was taken as the reply";
    ASSERT_TRUE(record.outcomes.empty()) << engine::OutcomeName(record.outcomes[0].kind) << ": "
                                         << record.outcomes[0].text.toStdString();

    if (n < kSteps) arm(n + 1);
    PushAfterDue(n, milliseconds(s.gateMs), GoodReply(request));
    if (s.wrongCopyAfterReply) updater_->PushInput(WrongReply(request, ++salt));
    ASSERT_TRUE(RunUntil([&] { return Requests().size() >= n + 1; }, 5000))
        << "the reply that came once it was due was not taken";
  }
  // The first program packet: each request went out once, and no wrong reply failed a step.
  RunFor(150);
  const std::vector<Bytes> sent = Requests();
  ASSERT_EQ(sent.size(), kSteps + 1);
  EXPECT_EQ(sent.back()[0], 0x00);
  EXPECT_TRUE(record.outcomes.empty());
  e.Close();
  ASSERT_EQ(record.outcomes.size(), 1u);
  EXPECT_EQ(record.outcomes[0].kind, OutcomeKind::Aborted);
  EXPECT_EQ(record.outcomes[0].ispStep, 9);
  EXPECT_TRUE(dialogs.entries.empty());
}

struct WholeUpdateCase {
  const char* name;
  sim::ReportStyle style;
  bool droppedAsRead;  // the read thread drops reports that came too early
};
void PrintTo(const WholeUpdateCase& c, std::ostream* os) { *os << c.name; }

class ReadSideGateUpdateTest : public ReadSideGateTest,
                               public ::testing::WithParamInterface<WholeUpdateCase> {};

// A whole update on the simulated device, whose updater either repeats its latest reply every
// millisecond or answers each request once, after the reply is due. The streamed copies that
// came before their reply was due are dropped on the read thread (they never reach the engine);
// a reply that comes once is never dropped there; every reply is taken as it comes once due
// (the gate has no tick of its own). The images end up on the device.
TEST_P(ReadSideGateUpdateTest, WholeUpdate) {
  const WholeUpdateCase& c = GetParam();
  sim::SimConfig config;
  config.style = c.style;
  if (c.style == sim::ReportStyle::Single) {
    // Each reply well after the engine's interval (20 ms, 1000 ms after Start Program, 200 ms
    // for the last packets).
    config.updaterTiming = sim::UpdaterTiming{milliseconds(300), milliseconds(1300),
                                              milliseconds(300), milliseconds(500)};
  }
  UpdateEngine& e = MakeRecordedEngine();
  PlugSim(false, config);
  ASSERT_TRUE(RunUntil([&] { return e.CurrentOffers().start; }));
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(1, 60000));
  ASSERT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
  ExpectImagesOnDevice(*sim, SmallTables());
  if (c.droppedAsRead) {
    EXPECT_GT(ReportsDroppedAsRead(), 0u);
  } else {
    EXPECT_EQ(ReportsDroppedAsRead(), 0u) << transcript.With(kDroppedAsRead)[0].text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Styles, ReadSideGateUpdateTest,
    ::testing::Values(
        WholeUpdateCase{"Streaming", sim::ReportStyle::Streaming, true},
        WholeUpdateCase{"Single", sim::ReportStyle::Single, false}),
    [](const ::testing::TestParamInfo<WholeUpdateCase>& p) { return std::string(p.param.name); });

// The unit leaves while the engine waits 1000 ms for the reply to Start Program; another unit
// in run mode is plugged in and its parameter exchange starts within that second. The read
// thread must not drop that unit's replies as too early for the request the first unit never
// answered: the exchange, the download and the closing exchange run to their end.
TEST_F(ReadSideGateTest, AnotherUnitsExchangeRightAfterADepartureGetsItsReplies) {
  UpdateEngine& e = MakeRecordedEngine();
  PlugSim(true);
  std::string error;
  ASSERT_TRUE(sim->AddFault("leave-isp:7", &error)) << error;  // leaves on Start Program
  ASSERT_TRUE(RunUntil([&] { return e.CurrentOffers().start; }));
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(1));
  EXPECT_EQ(record.outcomes[0].reason, engine::EndReason::DeviceLeft);
  EXPECT_EQ(record.outcomes[0].ispStep, 8);
  // Start Program was the last report written to the first unit: its reply was due 1000 ms on.
  const std::vector<MemoryTranscript::Line> written = transcript.With(kWrittenIn);
  ASSERT_FALSE(written.empty());
  ASSERT_EQ(written.back().text.rfind("W 00  85 ", 0), 0u) << written.back().text;
  const Clock::time_point staleDue = written.back().at + milliseconds(1000);

  PlugSim(false);  // the second unit, on a port of its own
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
  ASSERT_TRUE(Press(e, &engine::Offers::security, &UpdateEngine::ExchangeParameters));
  ASSERT_TRUE(WaitForOutcomes(2, 30000));
  EXPECT_TRUE(record.outcomes[1].ok()) << record.outcomes[1].text.toStdString();
  EXPECT_EQ(record.outcomes[1].phase, Phase::Finishing);
  // The exchange's first reply came within the second of the stale request.
  const std::vector<MemoryTranscript::Line> taken = transcript.With("-- taken");
  const auto firstRunReply =
      std::find_if(taken.begin(), taken.end(),
                   [](const MemoryTranscript::Line& l) { return l.text.rfind("R 00  10 02 ", 0) == 0; });
  ASSERT_NE(firstRunReply, taken.end());
  if (firstRunReply->at >= staleDue) {
    GTEST_SKIP() << "the machine was too slow to start the exchange within the second";
  }
  // The read thread dropped none of the second unit's reports (framed, unlike the first
  // unit's raw ones).
  for (const MemoryTranscript::Line& l : transcript.With(kDroppedAsRead)) {
    EXPECT_NE(l.text.rfind("R 00  10 02 01 00 ", 0), 0u) << l.text;
  }
  EXPECT_EQ(dialogs.Texts(), (QStringList{QLatin1String("Program Start Error !!"),
                                          QLatin1String(engine::texts::kProgramOk)}));
}

}  // namespace
}  // namespace varnel::testing
