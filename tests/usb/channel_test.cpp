// The command channel on a fake owner: lockstep of requests and replies, packet assembly,
// keep-alive, idle notifications, stop notifications and the bounds of every buffer.
#include "usb/lusb_proc.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/usb/fake_owner.h"

namespace varnel::testing {
namespace {

using namespace usb;

BSTM Bytes(std::initializer_list<int> values) {
  BSTM out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

BSTM Concat(std::initializer_list<BSTM> parts) {
  BSTM out;
  for (const BSTM& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

BSTM Slice(const BSTM& bytes, std::size_t from, std::size_t to) {
  return BSTM(bytes.begin() + static_cast<std::ptrdiff_t>(from),
              bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// A raw 64-byte packet of the updater, not shaped like a frame.
BSTM RawBlock(std::uint8_t seed, std::size_t size = 64) {
  BSTM out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
  return out;
}

class UsbChannel : public ::testing::Test {
 protected:
  void SetUp() override { Open(); }
  void TearDown() override {
    owner.link->channel = nullptr;
    channel.reset();
  }
  void Open() {
    owner.link->channel = nullptr;
    channel = std::make_unique<LUsbProc>(&owner);
    ASSERT_TRUE(channel->Start());
    channel->SetKeepAliveOff(true);
    owner.link->channel = channel.get();
  }
  // Hands `packet` over and waits until it has been written (the channel was at rest).
  void SendAndWaitWritten(const BSTM& packet) {
    const std::size_t before = owner.WriteCount();
    channel->Transmit(packet);
    ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == before + 1; }));
    ASSERT_EQ(owner.Writes().back(), packet);
  }

  FakeOwner owner;
  std::unique_ptr<LUsbProc> channel;
};

TEST_F(UsbChannel, LifecycleStartStopAndNothingSentWhileNotRunning) {
  EXPECT_TRUE(channel->Running());
  EXPECT_FALSE(channel->KeepAliveActive());  // keep-alive is off (SetUp): its timer does not run
  channel->SetKeepAliveOff(false);
  EXPECT_TRUE(channel->KeepAliveActive());
  EXPECT_FALSE(channel->Start());  // already running: nothing changes
  EXPECT_TRUE(channel->Running());
  EXPECT_TRUE(channel->KeepAliveActive());
  EXPECT_EQ(channel->WaitTimeout(), 800);
  channel->Stop();
  EXPECT_FALSE(channel->Running());
  EXPECT_FALSE(channel->KeepAliveActive());

  FakeOwner idle;
  LUsbProc created(&idle);  // never started
  for (LUsbProc* c : {channel.get(), &created}) {
    c->Transmit(Request(1, 0x20));
    c->SendPacket(Request(1, 0x21));
    c->SendBytes(Bytes({1, 2, 3}).data(), 3);
    Feed(*c, Reply(0x20));
    EXPECT_FALSE(c->InFlight());
    EXPECT_EQ(c->QueuedCount(), 0u);
  }
  RunFor(20);
  EXPECT_EQ(owner.WriteCount(), 0u);
  EXPECT_EQ(idle.WriteCount(), 0u);
  EXPECT_TRUE(owner.packets.empty());
  EXPECT_TRUE(idle.notes.empty());  // a channel never started has no thread to report on
}

TEST_F(UsbChannel, SecondRequestIsWrittenOnlyAfterTheFirstReplyAndInFlightClearsAfterTheSecond) {
  const BSTM first = Request(1, 0x53);
  const BSTM second = Request(1, 0xA8, {3});
  channel->Transmit(first);
  channel->Transmit(second);
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 1; }));
  RunFor(20);
  EXPECT_EQ(owner.Writes(), std::vector<BSTM>{first});
  EXPECT_TRUE(channel->InFlight());
  EXPECT_EQ(channel->QueuedCount(), 1u);

  Feed(*channel, Reply(0x53));
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 2; }));
  EXPECT_EQ(owner.Writes().back(), second);
  EXPECT_EQ(owner.packets, std::vector<BSTM>{Reply(0x53)});
  EXPECT_TRUE(channel->InFlight());
  EXPECT_EQ(channel->QueuedCount(), 0u);

  Feed(*channel, Reply(0xA8, {3}));
  ASSERT_TRUE(RunUntil([&] { return !channel->InFlight(); }));
  EXPECT_EQ(owner.packets, (std::vector<BSTM>{Reply(0x53), Reply(0xA8, {3})}));
  EXPECT_EQ(owner.WriteCount(), 2u);
}

TEST_F(UsbChannel, ReplyHandlerHandsOverTheNextRequestWhichIsQueuedUntilItReturns) {
  const BSTM next = Request(1, 0x1A, {1, 0, 1, 0});
  bool queuedDuringHandler = false;
  owner.onPacket = [&](const BSTM&) {
    if (owner.packets.size() != 1) return;
    channel->Transmit(next);
    queuedDuringHandler = channel->InFlight() && channel->QueuedCount() == 1;
    // The writer thread is held by this delivery: nothing of `next` is written yet.
    queuedDuringHandler = queuedDuringHandler && owner.WriteCount() == 1;
  };
  SendAndWaitWritten(Request(1, 0x53));
  Feed(*channel, Reply(0x53));
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 2; }));
  EXPECT_TRUE(queuedDuringHandler);
  EXPECT_EQ(owner.Writes().back(), next);
  EXPECT_TRUE(channel->InFlight());
}

TEST_F(UsbChannel, RepliesArrivingWhileADeliveryIsHeldUpAreAllDeliveredInOrder) {
  // While the owner handles the first reply (a message box would do this), three more reports
  // arrive. None may overwrite another.
  const std::vector<BSTM> later{Reply(0x61, {1}), Reply(0x62, {2, 2}), Reply(0x63, {3, 3, 3})};
  owner.onPacket = [&](const BSTM&) {
    if (owner.packets.size() != 1) return;
    for (const BSTM& r : later) Feed(*channel, r);
  };
  SendAndWaitWritten(Request(1, 0x60));
  Feed(*channel, Reply(0x60));
  ASSERT_TRUE(RunUntil([&] { return owner.packets.size() == 4; }));
  EXPECT_EQ(owner.packets, (std::vector<BSTM>{Reply(0x60), later[0], later[1], later[2]}));
}

// A duplicate reply, or a packet the device sends on its own, advances the queue as a reply
// would. Two of them in one run of the writer thread, or one that brings the channel to rest
// just before the owner hands over a command directly, must still cost no command: every packet
// handed over reaches the device once, in the order handed over.
TEST_F(UsbChannel, PacketsThatAnswerNothingNeverCostACommand) {
  const BSTM a = Request(1, 0x10);
  const BSTM b = Request(1, 0xA8, {0});
  const BSTM c = Request(1, 0xA8, {1});
  const BSTM x = Request(1, 0x1A, {1, 0, 1, 0});
  const BSTM y = Request(1, 0xA8, {2});
  SendAndWaitWritten(a);
  channel->Transmit(b);
  channel->Transmit(c);
  // Both reach the writer thread before this thread runs the first delivery: it runs through
  // the second one before it returns to writing.
  Feed(*channel, Reply(0x10));
  Feed(*channel, Reply(0x10));
  ASSERT_TRUE(RunUntil([&] { return owner.packets.size() == 2; }));
  RunUntil([&] { return owner.WriteCount() >= 3; }, 1000);
  RunFor(20);
  EXPECT_EQ(owner.Writes(), (std::vector<BSTM>{a, b, c}));

  // The reply to c and its copy: the first brings the channel to rest, so the handler of the
  // second writes x directly and queues y, which the writer thread hands over right after.
  owner.onPacket = [&](const BSTM&) {
    if (owner.packets.size() != 4) return;
    channel->Transmit(x);
    channel->Transmit(y);
  };
  Feed(*channel, Reply(0xA8, {1}));
  Feed(*channel, Reply(0xA8, {1}));
  ASSERT_TRUE(RunUntil([&] { return owner.packets.size() == 4; }));
  RunUntil([&] { return owner.WriteCount() >= 5; }, 1000);
  RunFor(20);
  EXPECT_EQ(owner.Writes(), (std::vector<BSTM>{a, b, c, x, y}));
  EXPECT_TRUE(channel->InFlight());
  Feed(*channel, Reply(0x1A));
  Feed(*channel, Reply(0xA8, {2}));
  ASSERT_TRUE(RunUntil([&] { return !channel->InFlight(); }));
  EXPECT_EQ(owner.WriteCount(), 5u);
}

// A packet the device never answers is written in its turn without holding the channel: at
// rest the channel stays at rest; in a queue the next packet follows it at once.
TEST_F(UsbChannel, UnansweredPacketIsWrittenInTurnWithoutHoldingTheChannel) {
  const BSTM start = Request(1, 0x04);
  channel->TransmitUnanswered(start);
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 1; }));
  EXPECT_EQ(owner.Writes().back(), start);
  EXPECT_FALSE(channel->InFlight());

  const BSTM a = Request(1, 0x12);
  const BSTM b = Request(1, 0x53);
  SendAndWaitWritten(a);
  channel->TransmitUnanswered(start);
  channel->Transmit(b);
  channel->TransmitUnanswered(start);
  EXPECT_EQ(channel->QueuedCount(), 3u);
  Feed(*channel, Reply(0x12));
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 4; }));
  RunFor(20);
  EXPECT_EQ(owner.Writes(), (std::vector<BSTM>{start, a, start, b}));
  EXPECT_TRUE(channel->InFlight()) << "b awaits its reply";
  Feed(*channel, Reply(0x53));
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 5 && !channel->InFlight(); }));
  EXPECT_EQ(owner.Writes().back(), start);
  EXPECT_EQ(channel->QueuedCount(), 0u);

  // At rest again: the keep-alive goes out.
  channel->SetKeepAliveOff(false);
  channel->OnKeepAliveTimer();
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 6; }));
  EXPECT_EQ(owner.Writes().back(), Request(1, 0x12));
}

struct AssemblyCase {
  std::string name;
  BSTM request;                 // sets the assembly mode
  std::vector<BSTM> reports;    // chunks handed to Receive, in order
  std::vector<BSTM> delivered;  // packets the owner must get, exactly
};

std::vector<AssemblyCase> AssemblyCases() {
  const BSTM framed = Request(1, 0x12);
  const BSTM raw = RawBlock(0x31);
  const BSTM f53 = Reply(0x53);
  const BSTM fA8 = Reply(0xA8, {5, 0x11, 0x22});
  BSTM long60(59);  // length byte 60: a frame longer than one 64-byte report
  for (std::size_t i = 0; i < long60.size(); ++i) long60[i] = static_cast<std::uint8_t>(i);
  const BSTM f60 = Reply(0x40, long60);
  const BSTM r1 = RawBlock(0x02);
  const BSTM r2 = RawBlock(0x90);
  const BSTM framedInRaw = Reply(0xA8, {1, 2});  // 11 bytes, then 53 more complete 64
  return {
      {"frame in one report", framed, {f53}, {f53}},
      {"frame split over two reports", framed, {Slice(fA8, 0, 7), Slice(fA8, 7, fA8.size())},
       {fA8}},
      {"junk before the frame is dropped", framed, {Concat({Bytes({0, 0xFF, 3, 2}), f53})}, {f53}},
      {"10 10 02: the second 10 is dropped", framed, {Concat({Bytes({0x10}), f53})}, {f53}},
      {"10 then a byte other than 02 keeps the 10", framed,
       {Concat({Bytes({0x10, 0x05}), Slice(f53, 1, f53.size())})}, {f53}},
      {"two frames in one padded report", framed, {Concat({f53, fA8, BSTM(30, 0)})}, {f53, fA8}},
      {"length 3: exactly the 11 bytes", framed,
       {Concat({Reply(0x77, {9, 8}), Bytes({0x10, 0x02})}), Bytes({0x01})},
       {Reply(0x77, {9, 8})}},
      {"length byte 0: an 8-byte frame", framed, {Bytes({0x10, 0x02, 1, 0, 0, 0x10, 0x03, 0x55})},
       {Bytes({0x10, 0x02, 1, 0, 0, 0x10, 0x03, 0x55})}},
      {"length above one report spans reports", framed,
       {Slice(f60, 0, 64), Slice(f60, 64, f60.size())}, {f60}},
      {"raw: 64 bytes in one report", raw, {r1}, {r1}},
      {"raw: 64 bytes over two reports", raw, {Slice(r1, 0, 40), Slice(r1, 40, 64)}, {r1}},
      {"raw: packets follow each other across reports", raw,
       {Concat({r1, Slice(r2, 0, 36)}), Slice(r2, 36, 64), Bytes({1, 2, 3})}, {r1, r2}},
      {"raw: a framed reply is completed by later reports", raw,
       {framedInRaw, Slice(r2, 0, 53)}, {Concat({framedInRaw, Slice(r2, 0, 53)})}},
  };
}

TEST_F(UsbChannel, PacketAssembly) {
  for (const AssemblyCase& c : AssemblyCases()) {
    SCOPED_TRACE(c.name);
    Open();
    owner.packets.clear();
    SendAndWaitWritten(c.request);
    EXPECT_EQ(channel->RxMode(), IsFrame(c.request) ? kFormFramed : kFormRaw);
    for (const BSTM& report : c.reports) Feed(*channel, report);
    ASSERT_TRUE(Settle(*channel, owner));
    EXPECT_EQ(owner.packets, c.delivered);
  }
}

TEST_F(UsbChannel, ModeChangeDropsAPartialPacket) {
  SendAndWaitWritten(RawBlock(0x31));
  Feed(*channel, RawBlock(0x44, 10));  // ten bytes of a raw packet
  ASSERT_TRUE(Settle(*channel, owner));
  const BSTM framedRequest = Request(1, 0x53);
  channel->Transmit(framedRequest);  // queued; the channel now assembles frames
  EXPECT_EQ(channel->RxMode(), kFormFramed);
  Feed(*channel, Reply(0x53));
  ASSERT_TRUE(RunUntil([&] { return owner.Wrote(framedRequest); }));
  EXPECT_EQ(owner.packets, std::vector<BSTM>{Reply(0x53)});
}

TEST_F(UsbChannel, PacketArrivingBeforeAnyRequestIsNotDelivered) {
  Feed(*channel, Reply(0x53));
  ASSERT_TRUE(Settle(*channel, owner));
  EXPECT_TRUE(owner.packets.empty());
  SendAndWaitWritten(Request(1, 0x53));
  Feed(*channel, Reply(0x54));
  ASSERT_TRUE(RunUntil([&] { return !channel->InFlight(); }));
  EXPECT_EQ(owner.packets, std::vector<BSTM>{Reply(0x54)});
}

TEST_F(UsbChannel, ElapsedTimeCoversTheRoundTrip) {
  const auto start = std::chrono::steady_clock::now();
  SendAndWaitWritten(Request(1, 0x53));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Feed(*channel, Reply(0x53));
  ASSERT_TRUE(RunUntil([&] { return owner.packets.size() == 1; }));
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  EXPECT_GE(owner.elapsed[0], 30u);
  EXPECT_LE(owner.elapsed[0], static_cast<std::uint32_t>(span.count()));
}

TEST(UsbElapsed, MillisecondsAreRoundedDownAndHeldAtTheTop) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kNs = 1'000'000'000;
  struct Case {
    std::int64_t sendCount, now, frequency;
    std::uint32_t expected;
  } cases[] = {
      {100, 100 + 1'999'999, kNs, 1},
      {0, 2'500, 1000, 2'500},
      {5, 5, kNs, 0},
      {10, 3, kNs, 0},  // the counter never goes back; if it did, 0
      {0, 4'294'967'294LL * 1'000'000, kNs, 0xFFFFFFFEu},
      {0, 4'294'967'295LL * 1'000'000, kNs, 0xFFFFFFFFu},
      {0, 4'294'967'296LL * 1'000'000, kNs, 0xFFFFFFFFu},
      {kMin, kMax, kNs, 0xFFFFFFFFu},  // no overflow on the widest difference
      {0, kMax, kMax, 1000},
      {0, kMax / 2, kMax, 499},  // exact: 499.99...
      {0, 10, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LUsbProc::ElapsedMs(c.sendCount, c.now, c.frequency), c.expected)
        << c.sendCount << " .. " << c.now << " at " << c.frequency;
  }
}

TEST_F(UsbChannel, KeepAliveTickSendsOnlyAtRestWithKeepAliveOn) {
  const BSTM keepAlive = Bytes({0x10, 0x02, 0x00, 0x01, 0x01, 0x12, 0x10, 0x03, 0x13});
  enum class Setup { kAtRest, kOff, kInFlight, kQueued };
  struct Case {
    const char* name;
    Setup setup;
    bool sends;
  } cases[] = {{"at rest", Setup::kAtRest, true},
               {"switched off", Setup::kOff, false},
               {"request in flight", Setup::kInFlight, false},
               {"requests queued", Setup::kQueued, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open();
    channel->SetKeepAliveOff(c.setup == Setup::kOff);
    if (c.setup == Setup::kInFlight || c.setup == Setup::kQueued) {
      SendAndWaitWritten(Request(1, 0x53));
    }
    if (c.setup == Setup::kQueued) channel->Transmit(Request(1, 0x54));
    const bool inFlight = channel->InFlight();
    const std::size_t queued = channel->QueuedCount();
    const std::size_t writes = owner.WriteCount();

    channel->OnKeepAliveTimer();
    if (c.sends) {
      ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == writes + 1; }));
      EXPECT_EQ(owner.Writes().back(), keepAlive);
      EXPECT_TRUE(channel->InFlight());
      EXPECT_EQ(channel->RxMode(), kFormFramed);
    } else {
      EXPECT_EQ(channel->InFlight(), inFlight);
      EXPECT_EQ(channel->QueuedCount(), queued);
    }
  }
}

TEST_F(UsbChannel, KeepAliveTimerTicksAtRestStaysSilentInFlightAndRestarts) {
  channel->SetKeepAliveInterval(40);
  channel->SetKeepAliveOff(false);
  const BSTM keepAlive = Request(1, 0x12);
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 1; }));
  EXPECT_EQ(owner.Writes()[0], keepAlive);
  RunFor(150);  // unanswered: in flight, so the ticks send nothing
  EXPECT_EQ(owner.WriteCount(), 1u);
  Feed(*channel, Reply(0x12));
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 2; }));
  EXPECT_EQ(owner.Writes()[1], keepAlive);

  // Restart on Transmit and on a delivery (the latter posted by the writer thread). A long
  // interval never fires during the test: the remaining time shows each restart.
  channel->SetKeepAliveInterval(60000);
  Feed(*channel, Reply(0x12));
  ASSERT_TRUE(RunUntil([&] { return !channel->InFlight(); }));
  channel->Transmit(Request(1, 0x53));
  RunFor(200);
  EXPECT_LT(channel->KeepAliveRemainingMs(), 59900);
  Feed(*channel, Reply(0x53));
  ASSERT_TRUE(RunUntil([&] { return channel->KeepAliveRemainingMs() > 59900; }));
  RunFor(200);
  EXPECT_LT(channel->KeepAliveRemainingMs(), 59900);
  channel->Transmit(Request(1, 0x54));
  EXPECT_GT(channel->KeepAliveRemainingMs(), 59900);

  // Off, the timer does not run and nothing restarts it; switched on, it starts afresh.
  channel->SetKeepAliveOff(true);
  EXPECT_FALSE(channel->KeepAliveActive());
  Feed(*channel, Reply(0x54));
  ASSERT_TRUE(RunUntil([&] { return !channel->InFlight(); }));
  channel->Transmit(Request(1, 0x55));
  EXPECT_FALSE(channel->KeepAliveActive());
  RunFor(200);
  channel->SetKeepAliveOff(false);
  EXPECT_GT(channel->KeepAliveRemainingMs(), 59900);
}

// A request that gets no reply within the reply time-out is given up: not before the limit,
// counted from its hand-over (the channel looks at each quiet wake-up, here every 20 ms). The queue
// then goes on as if the reply had come: a packet the device never answers and the answered one
// after it are written in their turn, and the owner hears once, with how long the channel
// waited. The answered one then gets its reply as usual.
TEST_F(UsbChannel, ReplyTimeOutGivesUpTheRequestAndTheQueueGoesOn) {
  constexpr int kLimitMs = 400;
  EXPECT_EQ(channel->ReplyTimeout(), 0) << "none by default";
  channel->SetReplyTimeout(kLimitMs);
  EXPECT_EQ(channel->ReplyTimeout(), kLimitMs);
  channel->SetWaitTimeout(20);
  const BSTM lost = Request(1, 0x53);
  const BSTM unanswered = Request(1, 0x04);
  const BSTM next = Request(1, 0x12);
  owner.notes.clear();
  const auto handedOver = std::chrono::steady_clock::now();
  channel->Transmit(lost);
  channel->TransmitUnanswered(unanswered);
  channel->Transmit(next);
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 3; }, 10000))
      << "the queue never went on";
  EXPECT_EQ(owner.Writes(), (std::vector<BSTM>{lost, unanswered, next}));
  const auto times = owner.WriteTimes();
  EXPECT_GE(times[1] - handedOver, std::chrono::milliseconds(kLimitMs)) << "given up too soon";
  EXPECT_TRUE(channel->InFlight()) << "the last one awaits its own reply";
  EXPECT_EQ(channel->QueuedCount(), 0u);
  ASSERT_TRUE(RunUntil([&] { return !owner.NotesOf(kNotifyReplyTimeout).empty(); }));
  EXPECT_GE(owner.NotesOf(kNotifyReplyTimeout)[0].value, kLimitMs);

  Feed(*channel, Reply(0x12));
  ASSERT_TRUE(RunUntil([&] { return !channel->InFlight(); }));
  EXPECT_EQ(owner.packets, std::vector<BSTM>{Reply(0x12)});
  RunFor(3 * kLimitMs);  // at rest: nothing more is given up
  EXPECT_EQ(owner.NotesOf(kNotifyReplyTimeout).size(), 1u);
  EXPECT_EQ(owner.WriteCount(), 3u);
}

// A keep-alive that gets no reply is given up like any request; at rest again, the keep-alive
// goes on (the ticks while it waited sent nothing). The ticks are given by hand.
TEST_F(UsbChannel, KeepAliveGoesOnAfterOneWasGivenUp) {
  constexpr int kLimitMs = 300;
  channel->SetKeepAliveInterval(60000);  // the timer's own ticks never come during the test
  channel->SetWaitTimeout(20);
  channel->SetReplyTimeout(kLimitMs);
  channel->SetKeepAliveOff(false);
  const BSTM keepAlive = Request(1, 0x12);
  const auto firstTick = std::chrono::steady_clock::now();
  channel->OnKeepAliveTimer();
  ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == 1; }));
  EXPECT_EQ(owner.Writes()[0], keepAlive);
  EXPECT_TRUE(channel->InFlight());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (owner.WriteCount() < 2 && std::chrono::steady_clock::now() < deadline) {
    channel->OnKeepAliveTimer();
    RunFor(10);
  }
  ASSERT_EQ(owner.WriteCount(), 2u) << "the keep-alive stopped for good";
  EXPECT_EQ(owner.Writes()[1], keepAlive);
  EXPECT_GE(owner.WriteTimes()[1] - firstTick, std::chrono::milliseconds(kLimitMs))
      << "sent again while the first still waited";
  ASSERT_TRUE(RunUntil([&] { return !owner.NotesOf(kNotifyReplyTimeout).empty(); }));
}

// Without a reply time-out (0, the default; a negative value counts as 0) a request without a
// reply stays in flight however often the writer thread wakes: nothing queued behind it goes
// out, and the owner hears nothing of it.
TEST_F(UsbChannel, WithoutAReplyTimeOutARequestWaitsForItsReply) {
  for (const std::int32_t limit : {0, -5}) {
    SCOPED_TRACE(limit);
    Open();
    channel->SetReplyTimeout(limit);
    EXPECT_EQ(channel->ReplyTimeout(), 0);
    channel->SetWaitTimeout(5);
    owner.notes.clear();
    const std::size_t before = owner.WriteCount();
    channel->Transmit(Request(1, 0x53));
    channel->Transmit(Request(1, 0x54));
    RunFor(1500);
    EXPECT_EQ(owner.WriteCount(), before + 1);
    EXPECT_TRUE(channel->InFlight());
    EXPECT_EQ(channel->QueuedCount(), 1u);
    EXPECT_TRUE(owner.NotesOf(kNotifyReplyTimeout).empty());
  }
}

TEST(UsbIdle, NotificationCadence) {
  // 'T' a quiet wait time-out, 'W' a report write; the positions (1-based, counting only 'T')
  // at which the idle notification comes.
  struct Case {
    const char* events;
    std::uint8_t lastByte5;
    std::int32_t idleLimit;
    std::vector<int> notified;
  } cases[] = {
      {"TTTTTTTTTTTTTTTTTTTTT", 0, 2, {7, 14, 21}},
      {"TTTTTTTTTTTT", 5, 2, {3, 6, 9, 12}},
      {"TTTTTWTTTTTTTT", 0, 2, {12}},  // only a write starts the count again
      {"TTTTTTTT", 0, 0, {5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.events);
    std::int8_t idleCount = 0;
    std::int32_t idleRounds = 0;
    std::vector<int> notified;
    int timeouts = 0;
    for (const char* e = c.events; *e != '\0'; ++e) {
      if (*e == 'W') {
        idleCount = 0;
        continue;
      }
      ++timeouts;
      if (LUsb::IdleTimeout(idleCount, idleRounds, c.idleLimit, c.lastByte5)) {
        notified.push_back(timeouts);
      }
    }
    EXPECT_EQ(notified, c.notified);
  }
}

TEST_F(UsbChannel, IdleAndEndNotificationsCarryTheLastAddress) {
  owner.link->channel = nullptr;
  channel = std::make_unique<LUsbProc>(&owner);
  channel->SetWaitTimeout(2);
  channel->SetKeepAliveOff(true);
  owner.notes.clear();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(channel->Start());
  ASSERT_TRUE(RunUntil([&] { return !owner.notes.empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(7 * 2));
  EXPECT_EQ(owner.notes[0], (Note{kNotifyIdle, 0}));  // nothing written yet

  SendAndWaitWritten(Request(0x21, 0x05));  // address 0x21, command 5
  ASSERT_TRUE(RunUntil([&] { return owner.notes.back() == Note{kNotifyIdle, 0x21}; }));

  channel->Stop();
  QCoreApplication::processEvents();
  EXPECT_EQ(owner.notes.back(), (Note{kNotifyThreadEnd, 0x21}));
  for (const Note& n : owner.notes) EXPECT_NE(n.code, kNotifyStopTimeout);
}

TEST_F(UsbChannel, StopPostsThreadEndWithZeroWhenNothingWasWritten) {
  channel->Stop();
  QCoreApplication::processEvents();
  EXPECT_EQ(owner.notes, std::vector<Note>{(Note{kNotifyThreadEnd, 0})});
}

// A channel whose Stop gives up waiting sooner, to see the stop time-out without waiting 5 s.
class QuickStopChannel : public LUsbProc {
 public:
  using LUsbProc::LUsbProc;
  void SetStopWait(std::int32_t ms) { stopWaitMs = ms; }
};

TEST(UsbStop, ThreadStuckInAWriteIsReportedAndStillJoined) {
  FakeOwner owner;
  std::atomic<bool> release{false};
  std::atomic<bool> writing{false};
  owner.SetOnWrite([&] {
    writing = true;
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  QuickStopChannel channel(&owner);
  channel.SetStopWait(20);
  ASSERT_TRUE(channel.Start());
  channel.Transmit(Request(1, 0x53));
  while (!writing.load()) std::this_thread::yield();
  std::atomic<bool> stopping{false};
  std::thread releaser([&] {
    while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well past the 20 ms
    release = true;
  });
  stopping = true;
  channel.Stop();  // gives up at 20 ms, reports, and goes on waiting for the write
  EXPECT_TRUE(release.load());
  EXPECT_FALSE(channel.Running());
  releaser.join();
  QCoreApplication::processEvents();
  EXPECT_EQ(owner.notes,
            (std::vector<Note>{{kNotifyStopTimeout, 0}, {kNotifyThreadEnd, 1}}));
}

TEST_F(UsbChannel, OversizedAndUndersizedInputStaysInsideTheBuffers) {
  // Longer than the mailbox: refused whole, nothing in flight.
  channel->Transmit(BSTM(1025, 0x10));
  EXPECT_FALSE(channel->InFlight());
  channel->SendBytes(BSTM(1025, 1).data(), 1025);
  channel->SendBytes(nullptr, 4);
  channel->SendBytes(BSTM(4, 1).data(), -1);
  ASSERT_TRUE(Settle(*channel, owner));
  EXPECT_EQ(owner.WriteCount(), 1u);  // the marker alone

  // Exactly the mailbox, and packets shorter than a frame header.
  SendAndWaitWritten(BSTM(1024, 0x42));
  EXPECT_EQ(channel->RxMode(), kFormRaw);
  Feed(*channel, RawBlock(1));
  ASSERT_TRUE(RunUntil([&] { return !channel->InFlight(); }));
  for (const BSTM& tiny : {Bytes({0x10, 0x02}), Bytes({0x10}), BSTM{}}) {
    SendAndWaitWritten(tiny);
    EXPECT_EQ(channel->RxMode(), kFormRaw);
    Feed(*channel, RawBlock(2));
    ASSERT_TRUE(RunUntil([&] { return !channel->InFlight(); }));
  }

  // Received chunks: over 1024 bytes, empty or null are ignored; 1024 bytes are taken.
  owner.packets.clear();
  SendAndWaitWritten(RawBlock(3));
  const BSTM big = RawBlock(9, 1025);
  channel->Receive(big.data(), 1025);
  channel->Receive(nullptr, 64);
  channel->Receive(big.data(), 0);
  ASSERT_TRUE(Settle(*channel, owner));
  EXPECT_TRUE(owner.packets.empty());
  channel->Receive(big.data(), 1024);  // 16 raw packets
  ASSERT_TRUE(Settle(*channel, owner));
  ASSERT_EQ(owner.packets.size(), 16u);
  EXPECT_EQ(owner.packets[15], Slice(big, 960, 1024));
}

TEST_F(UsbChannel, SetWaitTimeoutNeverGoesBelowOneMillisecond) {
  struct Case {
    std::int32_t set, expected;
  } cases[] = {{5000, 5000}, {10000, 10000}, {500, 500}, {0, 1}, {-1, 1}};
  for (const Case& c : cases) {
    channel->SetWaitTimeout(c.set);
    EXPECT_EQ(channel->WaitTimeout(), c.expected) << c.set;
  }
}

}  // namespace
}  // namespace varnel::testing
