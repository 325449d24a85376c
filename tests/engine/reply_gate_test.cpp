// The reply gate on its own, on a clock of fixed moments: what it admits around the moment a
// reply is due, and that its read-thread share drops only what it would drop itself.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/reply_gate.h"

namespace varnel::testing {
namespace {

using engine::ReplyGate;
using Clock = ReplyGate::Clock;
using Verdict = ReplyGate::Verdict;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const Clock::time_point kOpened{std::chrono::seconds(1000)};
const Clock::time_point kArmed = kOpened + milliseconds(1);
const Clock::time_point kTick = kArmed + milliseconds(20);     // when the gate's tick is due
const Clock::time_point kWritten = kArmed + milliseconds(5);   // the request written late
const Clock::time_point kDue = kWritten + milliseconds(20);    // the reply is due from here

const std::vector<std::uint8_t> kLast(64, 0x11);   // the reply taken before
const std::vector<std::uint8_t> kFresh(64, 0x22);  // another report

// A gate as the ISP leaves it: a reply taken on the channel, the next request armed and written.
void ArmAndWrite(ReplyGate& gate) {
  gate.ChannelOpened(kOpened);
  gate.Took(kLast.data(), kLast.size());
  gate.RequestPending();
  gate.Arm(kArmed, milliseconds(20));
  gate.Written(kWritten);
}

TEST(ReplyGateTest, AdmitsAroundTheMomentTheReplyIsDue) {
  struct Case {
    const char* name;
    bool open;
    bool tickPending;
    bool ispGating;
    std::optional<Clock::time_point> arrival;
    std::optional<Clock::time_point> latest;
    const std::vector<std::uint8_t>* bytes;
    Verdict verdict;
    bool opensLate;
  };
  const Case cases[] = {
      {"a nanosecond before due", true, false, true, kDue - nanoseconds(1), {}, &kFresh,
       Verdict::BeforeDue, false},
      {"at the moment it is due", true, false, true, kDue, {}, &kFresh, Verdict::Taken, false},
      {"a second after", true, false, true, kDue + milliseconds(1000), {}, &kFresh, Verdict::Taken,
       false},
      {"before the channel was opened", true, false, true, kOpened - milliseconds(1), {}, &kFresh,
       Verdict::BeforeChannel, false},
      {"read late, not a repeat", true, false, true, kDue - milliseconds(10),
       kDue + milliseconds(1), &kFresh, Verdict::Taken, false},
      {"read late, repeats the last reply", true, false, true, kDue - milliseconds(10),
       kDue + milliseconds(1), &kLast, Verdict::BeforeDue, false},
      {"read late, but before due for certain", true, false, true, kDue - milliseconds(10),
       kDue - milliseconds(1), &kFresh, Verdict::BeforeDue, false},
      {"no arrival known", true, false, true, {}, {}, &kFresh, Verdict::Taken, false},
      {"closed, its tick late, came when due", false, true, true, kDue, {}, &kFresh,
       Verdict::Taken, true},
      {"closed, its tick late, came after the tick but before the write's interval", false, true,
       true, kTick + milliseconds(2), {}, &kFresh, Verdict::BeforeDue, true},
      {"closed, its tick late, came before the tick", false, true, true,
       kTick - milliseconds(1), {}, &kFresh, Verdict::Closed, false},
      {"closed, no tick pending", false, false, true, kDue, {}, &kFresh, Verdict::Closed, false},
      {"run mode: anything younger than the channel", true, false, false,
       kOpened + milliseconds(1), {}, &kLast, Verdict::Taken, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyGate gate;
    ArmAndWrite(gate);
    gate.SetOpen(c.open);
    const ReplyGate::Admission a = gate.Admits(
        ReplyGate::Report{c.arrival, c.latest, c.bytes->data(), c.bytes->size()}, c.tickPending,
        c.ispGating);
    EXPECT_EQ(a.verdict, c.verdict);
    EXPECT_EQ(a.opensLate, c.opensLate);
    // The read thread's share, for an open ISP gate: it keeps exactly what the gate takes.
    if (c.open && c.ispGating && c.arrival) {
      std::vector<std::uint8_t> report{0};  // report id first, as read
      report.insert(report.end(), c.bytes->begin(), c.bytes->end());
      EXPECT_EQ(gate.KeepsTimed(*c.arrival, c.latest.value_or(*c.arrival), report.data(),
                                report.size()),
                c.verdict == Verdict::Taken);
    }
  }
}

// Until the request is written nothing is its reply; the write moves the due moment (and the
// read thread's) later, never earlier; a released gate drops nothing on the read thread, and a
// later write does not bring that back.
TEST(ReplyGateTest, TheWriteDecidesWhenTheReplyIsDue) {
  ReplyGate gate;
  gate.ChannelOpened(kOpened);
  gate.SetOpen(true);
  gate.RequestPending();
  EXPECT_FALSE(gate.Arm(kArmed, milliseconds(20)));
  EXPECT_FALSE(gate.ReplyDueAt().has_value());
  EXPECT_EQ(gate.Admits({kDue, {}, kFresh.data(), kFresh.size()}, false, true).verdict,
            Verdict::NotWritten);

  gate.Written(kArmed - milliseconds(3));  // an earlier write: the arming time holds
  EXPECT_EQ(gate.ReplyDueAt(), kTick);
  EXPECT_EQ(gate.WantedFrom(), kTick);
  gate.Written(kWritten);  // a late one: its interval counts from the write
  EXPECT_EQ(gate.ReplyDueAt(), kDue);
  EXPECT_EQ(gate.WantedFrom(), kDue);
  EXPECT_FALSE(gate.Keeps(kDue - nanoseconds(1)));
  EXPECT_TRUE(gate.Keeps(kDue));

  // Armed again with a shorter interval: the read thread must ask again.
  EXPECT_TRUE(gate.Arm(kArmed, milliseconds(10)));

  gate.ClearReadShare();
  gate.Written(kDue);
  EXPECT_EQ(gate.WantedFrom(), Clock::time_point{});
  EXPECT_TRUE(gate.Keeps(kOpened));
}

// The ISP's gate admits one reply per opening and remembers it; a new channel forgets it.
TEST(ReplyGateTest, TakingAReplyClosesTheGateAndMarksItsRepeats) {
  ReplyGate gate;
  gate.ChannelOpened(kOpened);
  gate.SetOpen(true);
  EXPECT_FALSE(gate.RepeatsLastReply(kFresh.data(), kFresh.size()));
  gate.Took(kFresh.data(), kFresh.size());
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_TRUE(gate.RepeatsLastReply(kFresh.data(), kFresh.size()));
  EXPECT_FALSE(gate.RepeatsLastReply(kFresh.data(), kFresh.size() - 1));
  EXPECT_FALSE(gate.RepeatsLastReply(kLast.data(), kLast.size()));
  gate.ChannelOpened(kOpened + milliseconds(1));
  EXPECT_FALSE(gate.RepeatsLastReply(kFresh.data(), kFresh.size()));

  // A report taken that repeats the one heard before it (the device's stream, which a new
  // channel does not restart) is marked as a repeat; one that differs is not.
  gate.Heard(ReplyGate::Report{kOpened, std::nullopt, kLast.data(), kLast.size()}, false);
  gate.ChannelOpened(kOpened + milliseconds(2));
  gate.SetOpen(true);
  gate.Took(kLast.data(), kLast.size());
  EXPECT_TRUE(gate.TookARepeat());
  gate.SetOpen(true);
  gate.Took(kFresh.data(), kFresh.size());
  EXPECT_FALSE(gate.TookARepeat());
  gate.SetOpen(true);
  gate.Took(kFresh.data(), kFresh.size());
  EXPECT_TRUE(gate.TookARepeat()) << "the reply taken before is what the updater repeats";
}

// During the ISP one report crosses to the user-interface thread per request: the read share
// closes on the report it lets through until the next reply can be due, opens again where the
// user-interface thread found that report was not the reply, and a shorter next interval moves
// it earlier through Arm. In run mode (the share cleared) it keeps everything.
TEST(ReplyGateTest, TheReadShareLetsOneReportThroughPerRequest) {
  const std::vector<std::uint8_t> report(65, 0x22);  // report id first
  const auto keep = [&](ReplyGate& gate, Clock::time_point at) {
    return gate.KeepOnRead(at, at, report.data(), report.size());
  };
  ReplyGate gate;
  ArmAndWrite(gate);
  EXPECT_FALSE(keep(gate, kDue - milliseconds(1)));
  EXPECT_EQ(gate.WantedFrom(), kDue) << "a report dropped leaves the share as it was";
  const Clock::time_point reply = kDue + milliseconds(1);
  EXPECT_TRUE(keep(gate, reply));
  EXPECT_EQ(gate.WantedFrom(), reply + milliseconds(20)) << "closed until the next reply can be due";
  EXPECT_FALSE(keep(gate, reply + milliseconds(1))) << "the updater's next copy of it";

  // The user-interface thread did not take it as the reply: reports are wanted from the due
  // time again, and the read thread must ask again.
  EXPECT_TRUE(gate.ReopenReadShare());
  EXPECT_EQ(gate.WantedFrom(), kDue);
  EXPECT_FALSE(gate.ReopenReadShare()) << "open already";

  // Taken: the next request armed with the same interval does not move the share earlier (no
  // wake-up for the read thread); a shorter one does.
  EXPECT_TRUE(keep(gate, reply));
  gate.RequestPending();
  EXPECT_FALSE(gate.Arm(reply + milliseconds(1), milliseconds(20)));
  EXPECT_EQ(gate.WantedFrom(), reply + milliseconds(21));
  EXPECT_TRUE(keep(gate, reply + milliseconds(21)));
  EXPECT_TRUE(gate.Arm(reply + milliseconds(22), milliseconds(5)));
  EXPECT_EQ(gate.WantedFrom(), reply + milliseconds(27));

  gate.ClearReadShare();
  EXPECT_TRUE(keep(gate, kOpened));
  EXPECT_TRUE(keep(gate, kOpened));
  EXPECT_EQ(gate.WantedFrom(), Clock::time_point{}) << "run mode: nothing is closed";
  EXPECT_FALSE(gate.ReopenReadShare());
}

}  // namespace
}  // namespace varnel::testing
