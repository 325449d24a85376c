// Every fault of the simulated device, switched on by name and seen from the host's side.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "sim/sim_device.h"
#include "tests/sim/sim_client.h"

namespace varnel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using varnel::hid::VirtualBus;
using varnel::sim::Mode;
using varnel::sim::SimConfig;
using varnel::sim::SimDevice;

// The updater requests of a host's first update of a 160-byte image: six steps, Start Program
// (3), two program packets (5, 7). Packet numbers as the device hands them back.
std::vector<Bytes> UpdateRequests() {
  // Content of Start Program: four bytes of start address (0), four of image length,
  // little-endian, then the image's first 48 bytes. The length 160 fits in its lowest byte, and 48
  // + 56 + 56 = 160 makes exactly two program packets.
  Bytes start(56, 0x21);
  for (std::size_t i = 0; i < 8; ++i) start[i] = 0;
  start[4] = 160;
  // The numbers must follow the replies: a reply carries the request's number plus one. Numbering
  // restarts at 1 for the second sync, whose reply says 2; Start Program adds one and sends 3,
  // gets 4, and the program packets go out as 5 and 7.
  return {IspPacket(0x80, 1),         IspPacket(0x81, 2, {2}), IspPacket(0x82, 3),
          IspPacket(0x83, 4),         IspPacket(0x84, 5),      IspPacket(0x81, 1, {1}),
          IspPacket(0x85, 3, start),  IspPacket(0x00, 5, Bytes(56, 0x31)),
          IspPacket(0x00, 7, Bytes(56, 0x41))};
}

// Fixture for one device on one bus. Start() builds a new device with its faults, Connect() opens
// whichever product id it currently shows, and Exchange() and StaysAway() judge what the host
// sees.
struct SimFaults : ::testing::Test {
  // Can be called repeatedly within a test: the new device starts with fresh counters and none of
  // the former faults. It returns void because ASSERT_TRUE leaves the function without a value.
  void Start(const std::vector<std::string>& faults, SimConfig c = FastConfig()) {
    // Torn down from the user to the used: the host holds a reference to the client, and the
    // client a handle opened on the bus where the old device sits.
    host.reset();
    client.reset();
    dev.reset();
    dev = std::make_unique<SimDevice>(bus, c);
    // Faults go in before the device is plugged in, so they already apply to the first report it
    // receives.
    for (const auto& f : faults) {
      std::string error;
      ASSERT_TRUE(dev->AddFault(f, &error)) << f << ": " << error;
    }
    dev->PlugIn();
    Connect();
  }
  // Needed again after each replugging, since the old handle belongs to the earlier appearance.
  // The new IspHost also forgets the last reply, so nothing from before is taken for a stale copy.
  void Connect() {
    const auto pid = dev->CurrentMode() == Mode::Updater ? varnel::sim::kUpdaterProductId
                                                          : varnel::sim::kRunProductId;
    client = std::make_unique<Client>(bus, pid);
    ASSERT_TRUE(client->ok());
    host = std::make_unique<IspHost>(*client);
  }
  // An unanswered request keeps these defaults, so sumError is 0 there too; check replied before
  // reading anything into it.
  struct Outcome {
    bool replied = false;
    bool sumOk = false;
    bool numberOk = false;
    std::uint32_t sumError = 0;  // echoed sum XOR the real one
  };
  // Sends the requests in order and checks each reply (streamed copies of the reply before are
  // skipped).
  std::vector<Outcome> Exchange(const std::vector<Bytes>& requests) {
    std::vector<Outcome> out;
    for (const auto& r : requests) {
      // A missing reply costs the full 100 ms. The host then keeps the reply before it as the
      // stale one, so streamed copies of that are still skipped for the next request.
      const auto reply = host->Send(r, 100ms);
      Outcome o;
      if (reply) {
        o.replied = true;
        o.sumError = Le32(reply->data()) ^ ByteSum(r);
        o.sumOk = o.sumError == 0;
        o.numberOk = Le32(reply->data() + 4) == Le32(r.data() + 4) + 1;
      }
      out.push_back(o);
    }
    return out;
  }
  // Comparing the arrivals as well as the mode catches a device that came back and left again
  // during the wait.
  bool StaysAway() {
    // Well past any return delay of FastConfig(): still gone, never arrived again.
    const auto arrivals = dev->GetCounters().arrivals;
    // The condition is never true, so this is a plain wait of 60 ms, against a return delay of 5
    // ms.
    dev->WaitUntil([] { return false; }, 60ms);
    return dev->CurrentMode() == Mode::Absent && dev->GetCounters().arrivals == arrivals &&
           bus.Enumerate().empty();
  }

  // Members are destroyed in reverse order: host, client, device, then the bus they all depend on.
  // Keep the bus first.
  VirtualBus bus;
  std::unique_ptr<SimDevice> dev;
  std::unique_ptr<Client> client;
  std::unique_ptr<IspHost> host;
};

SimConfig InUpdater() {
  SimConfig c = FastConfig();
  c.startInUpdater = true;
  return c;
}

// Faults count from 1, the results from 0. step-checksum:7 is Start Program at index 6, after the
// six handshake steps; data-checksum counts program packets alone, so its 2 is the one at index 8.
TEST_F(SimFaults, WrongChecksumHitsExactlyTheNamedReply) {
  struct Case {
    const char* fault;
    std::size_t badIndex;
  };
  for (const Case c : {Case{"step-checksum:1", 0}, Case{"step-checksum:3", 2},
                       Case{"step-checksum:7", 6}, Case{"data-checksum:2", 8}}) {
    SCOPED_TRACE(c.fault);
    Start({c.fault}, InUpdater());
    const auto results = Exchange(UpdateRequests());
    for (std::size_t i = 0; i < results.size(); ++i) {
      EXPECT_TRUE(results[i].replied) << i;
      EXPECT_TRUE(results[i].numberOk) << i;
      // The faulty sum differs from the real one in the lowest bit alone, hence an XOR of 1. The
      // packet number stays right, so a host that checks just the number would miss it.
      EXPECT_EQ(results[i].sumError, i == c.badIndex ? 1u : 0u) << i;
    }
    // Spent: the same request again is answered correctly.
    const auto again = Exchange({UpdateRequests()[c.badIndex == 8 ? 0 : c.badIndex]});
    // In the data-checksum case the request sent here is Connect, not the program packet, so it
    // shows that a new exchange starts with a correct sum.
    EXPECT_TRUE(again[0].sumOk);
  }
}

TEST_F(SimFaults, NoReplyToTheNamedRequestOnly) {
  {
    SCOPED_TRACE("no-reply-isp:2");
    Start({"no-reply-isp:2"}, InUpdater());
    const auto r =
        Exchange({IspPacket(0x80, 1), IspPacket(0x81, 2, {2}), IspPacket(0x81, 2, {2})});
    // The third request is byte for byte the second, so the fault goes by the count of requests
    // and not by their content.
    EXPECT_TRUE(r[0].replied);
    EXPECT_FALSE(r[1].replied);
    EXPECT_TRUE(r[2].replied && r[2].sumOk);
    // The unanswered request was still received and counted.
    EXPECT_EQ(dev->GetCounters().updaterRequests, 3u);
  }
  struct Case {
    const char* fault;
    // The count runs over commands of any code: 3 falls on the first 0x12, and the identical one
    // after it is answered.
    std::array<bool, 4> replied;  // to 0x10, 0xA8, 0x12, 0x12
  };
  for (const Case c : {Case{"no-reply-run:1", {false, true, true, true}},
                       Case{"no-reply-run:3", {true, true, false, true}}}) {
    SCOPED_TRACE(c.fault);
    Start({c.fault});
    EXPECT_EQ(client->Command(0x10, {}, 100ms).has_value(), c.replied[0]);
    EXPECT_EQ(client->Command(0xA8, {0}, 100ms).has_value(), c.replied[1]);
    EXPECT_EQ(client->Command(0x12, {}, 100ms).has_value(), c.replied[2]);
    EXPECT_EQ(client->Command(0x12, {}, 100ms).has_value(), c.replied[3]);
  }
}

TEST_F(SimFaults, LeavesTheBusAtTheNamedRequestAndStaysAway) {
  // A DSP chunk: two index bytes (chunk 0) and 32 image bytes.
  const Bytes chunk(34, 0);
  struct Case {
    const char* fault;
    bool updater;
    std::vector<Bytes> before;  // answered
    Bytes last;                 // the device leaves on this one
  };
  // leave-run counts all commands, so its third is the 0x1A. leave-dsp counts chunks alone: the
  // 0x10 does not count, and the device goes on the second 0x53, the third command overall.
  const Case cases[] = {
      {"leave-run:3",
       false,
       {CommandFrame(0x10), CommandFrame(0xA8, {0})},
       CommandFrame(0x1A, {1, 0, 1, 0})},
      {"leave-dsp:2",
       false,
       {CommandFrame(0x10), CommandFrame(0x53, chunk)},
       CommandFrame(0x53, chunk)},
      {"leave-isp:2", true, {IspPacket(0x80, 1)}, IspPacket(0x81, 2, {2})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({c.fault}, c.updater ? InUpdater() : FastConfig());
    // The updater streams its last reply, so each read skips copies of the one before.
    // Neighbouring requests in `before` therefore need replies that differ, or ReadFresh() would
    // time out.
    std::optional<Report> previous;
    for (const auto& b : c.before) {
      client->Drain();
      ASSERT_TRUE(client->Write(b));
      previous = client->ReadFresh(previous, 1000ms);
      ASSERT_TRUE(previous);
    }
    ASSERT_TRUE(client->Write(c.last));
    ASSERT_TRUE(dev->WaitUntil([&] { return dev->CurrentMode() == Mode::Absent; }, 2000ms));
    EXPECT_TRUE(StaysAway());
    // The last request got no reply before the device left, and streamed copies are not counted as
    // replies.
    EXPECT_EQ(dev->GetCounters().replies, c.before.size());
    // It left because of the fault, not because it found the request malformed.
    EXPECT_TRUE(dev->Refusals().empty());
    // Plugged in again, it works: the fault is spent.
    dev->PlugIn();
    Connect();
    if (c.updater) {
      // The second request is the one that made it leave before.
      EXPECT_TRUE(Exchange({IspPacket(0x80, 1), IspPacket(0x81, 2, {2})})[1].sumOk);
    } else {
      // Three chunks reach both counts again, the third command and the second chunk, so a fault
      // that was still armed would strike.
      for (int i = 0; i < 3; ++i) EXPECT_TRUE(client->Command(0x53, chunk));
    }
  }
}

// Covers both ways to reset: command 0x08 to the firmware and request 0x86 to the updater. Without
// the fault the device would be back within the wait of StaysAway().
TEST_F(SimFaults, NeverComesBackAfterAReset) {
  {
    SCOPED_TRACE("0x08");
    Start({"no-return"});
    ASSERT_TRUE(client->Write(CommandFrame(0x08)));
    ASSERT_TRUE(dev->WaitUntil([&] { return dev->CurrentMode() == Mode::Absent; }, 2000ms));
    EXPECT_TRUE(StaysAway());
  }
  {
    SCOPED_TRACE("0x86");
    Start({"no-return"}, InUpdater());
    ASSERT_TRUE(client->Write(IspPacket(0x80, 1)));
    ASSERT_TRUE(client->Write(IspPacket(0x86, 2)));
    // Waits for the departure itself; StaysAway() then confirms that the device is absent and
    // remains so.
    ASSERT_TRUE(dev->WaitUntil([&] { return dev->GetCounters().departures == 1; }, 2000ms));
    EXPECT_TRUE(StaysAway());
  }
}

// The updater ignores the first reset: no reply, still listed, still answering; the next reset
// brings the firmware up.
TEST_F(SimFaults, UpdaterStaysOnTheBusAfterTheFirstReset) {
  Start({"updater-stays"}, InUpdater());
  ASSERT_TRUE(host->Handshake());
  // The path is compared after the reset to show that the device did not leave and come back under
  // another one.
  const std::string path = dev->Path();
  ASSERT_TRUE(host->Reset());
  dev->WaitUntil([] { return false; }, 60ms);  // well past the leave delay of FastConfig()
  EXPECT_EQ(dev->CurrentMode(), Mode::Updater);
  EXPECT_EQ(dev->Path(), path);
  EXPECT_EQ(dev->GetCounters().departures, 0u);
  client->Drain();  // copies of the previous reply streamed before the reset came in
  // Silence here also means that the reset ended the streaming of the previous reply.
  EXPECT_FALSE(client->Read(50ms)) << "no reply to the reset";
  EXPECT_TRUE(dev->Refusals().empty());
  // The host still holds the last sync reply as stale, with sum 0x81 + 1 + 1 = 0x83. The new
  // Connect reply has 0x80 + 1 = 0x81, so it is not skipped as a copy.
  ASSERT_TRUE(host->Handshake()) << "it goes on taking requests";

  ASSERT_TRUE(host->Reset());
  ASSERT_TRUE(dev->WaitUntil([&] { return dev->CurrentMode() == Mode::Run; }, 2000ms));
  // One departure in all: the second reset's.
  EXPECT_EQ(dev->GetCounters().departures, 1u);
}

TEST_F(SimFaults, SlowUpdaterKeepsRepeatingTheStaleReply) {
  Start({"slow:100"}, InUpdater());
  // Taken before the write, so the measured time includes the whole processing delay.
  const auto sent0 = Clock::now();
  const auto connect = host->Send(IspPacket(0x80, 1));
  ASSERT_TRUE(connect);
  EXPECT_GE(Clock::now() - sent0, 100ms);
  client->Drain();
  const Bytes sync = IspPacket(0x81, 2, {2});
  const auto sent = Clock::now();
  ASSERT_TRUE(client->Write(sync));
  // Waits until the request has arrived; after the drain, the stale copies counted below were sent
  // while the device was already working on it.
  ASSERT_TRUE(dev->WaitUntil([&] { return dev->RequestLog().size() == 2; }, 2000ms));
  client->Drain();  // what was sent before the request arrived
  // While it works, the connect reply keeps coming (once per ms): a host whose 20 ms wait ends
  // now takes it for the reply to the sync request.
  int stale = 0;
  std::optional<Report> fresh;
  // Uses Read() and not ReadFresh(), which would swallow the stale copies this loop counts.
  while (!fresh) {
    const auto r = client->Read(1000ms);
    ASSERT_TRUE(r);
    if (*r == *connect) {
      ++stale;
    } else {
      fresh = r;
    }
  }
  // One copy per ms over 100 ms would give about 100; the low bound leaves room for a slow
  // machine.
  EXPECT_GE(stale, 5);
  EXPECT_GE(Clock::now() - sent, 100ms);
  EXPECT_EQ(Le32(fresh->data()), ByteSum(sync));
  // The sum is what gives the stale reply away: 0x80 + 1 = 0x81 for Connect, 0x81 + 2 + 2 = 0x85
  // for the sync.
  EXPECT_NE(Le32(connect->data()), ByteSum(sync));
}

TEST_F(SimFaults, AnswersTheNamedCommandTwice) {
  Start({"double-reply:2"});
  ASSERT_TRUE(client->Command(0x10));
  // Written by hand because Command() returns after one reply, and its drain at the next call
  // would discard the second.
  ASSERT_TRUE(client->Write(CommandFrame(0xA8, {3})));
  for (int copy = 0; copy < 2; ++copy) {
    SCOPED_TRACE(copy);
    const auto r = client->Read(1000ms);
    ASSERT_TRUE(r);
    const auto f = ParseReply(*r);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->code, 0xA8);
    EXPECT_EQ(f->payload.at(0), 3);
  }
  EXPECT_FALSE(client->Read(50ms)) << "twice, not more";
  // Two commands came in, so the extra reply is a repeat and not the answer to another command.
  EXPECT_EQ(dev->GetCounters().framedCommands, 2u);
  ASSERT_TRUE(client->Command(0x12));
  EXPECT_FALSE(client->Read(50ms)) << "spent";
}

// The closing exchange (the first 0x12 once DSP chunks came in) goes unanswered; a keep-alive
// before the download and the next 0x12 after it are answered.
TEST_F(SimFaults, ClosingExchangeGoesUnanswered) {
  Start({"no-reply-close"});
  EXPECT_TRUE(client->Command(0x12, {}, 100ms));
  Bytes chunk(34, 0);
  EXPECT_TRUE(client->Command(0x53, chunk, 100ms));
  EXPECT_FALSE(client->Command(0x12, {}, 100ms));
  EXPECT_TRUE(client->Command(0x12, {}, 100ms));
}

// The closing exchange is answered with another code, empty payload, once: a keep-alive before
// the download and the next 0x12 after it are answered with 0x12.
TEST_F(SimFaults, ClosingExchangeAnsweredWithAnotherCode) {
  for (const int code : {0x53, 0x04, 0x00}) {
    SCOPED_TRACE(code);
    // The argument is decimal: 0x53 is passed as 83.
    Start({"close-reply-code:" + std::to_string(code)});
    const auto before = client->Command(0x12, {}, 100ms);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->code, 0x12);
    EXPECT_TRUE(client->Command(0x53, Bytes(34, 0), 100ms));
    const auto closing = client->Command(0x12, {}, 100ms);
    ASSERT_TRUE(closing);
    EXPECT_EQ(closing->code, code);
    EXPECT_TRUE(closing->payload.empty());
    EXPECT_FALSE(client->Read(50ms)) << "one reply";
    const auto after = client->Command(0x12, {}, 100ms);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->code, 0x12) << "spent";
  }
  std::string error;
  // The argument may be left out; just the acceptance of the bare name is tested here.
  EXPECT_TRUE(dev->AddFault("close-reply-code", &error)) << error;
}

// A repaired device: faults switched off (standing ones too) answer as a sound device does.
TEST_F(SimFaults, ClearedFaultsNoLongerStrike) {
  // Mixes a one-time fault that has not struck yet with two standing ones, so clearing is tested
  // on both kinds.
  Start({"no-reply-run:2", "garbage:5", "bad-selector:40"});
  // Makes sure garbage is really being sent before it is switched off.
  ASSERT_TRUE(dev->WaitUntil([&] { return dev->GetCounters().garbageReports >= 1; }, 2000ms));
  dev->ClearFaults();
  dev->WaitUntil([] { return false; }, 30ms);  // a report planned before the call has gone out
  const auto garbage = dev->GetCounters().garbageReports;
  client->Drain();
  EXPECT_TRUE(client->Command(0x10, {}, 100ms));
  // The second command, which no-reply-run:2 would have left unanswered.
  const auto r = client->Command(0xA8, {0}, 100ms);
  ASSERT_TRUE(r);
  // Payload byte 0 is the record number, byte 1 the selector: the table's own again, not 40.
  EXPECT_EQ(r->payload.at(1), varnel::sim::DefaultParameters()[0]);
  dev->WaitUntil([] { return false; }, 30ms);
  EXPECT_EQ(dev->GetCounters().garbageReports, garbage);
}

TEST_F(SimFaults, LongFrameSpillsIntoASecondReport) {
  Start({"long-frame:2"});
  ASSERT_TRUE(client->Command(0x10));
  client->Drain();
  ASSERT_TRUE(client->Write(CommandFrame(0xA8, {4})));
  const auto first = client->Read(1000ms);
  const auto second = client->Read(1000ms);
  ASSERT_TRUE(first && second);
  Bytes frame(first->begin(), first->end());
  frame.insert(frame.end(), second->begin(), second->end());
  // Length 60 counts the code and 59 payload bytes, so the closing pair sits at 5 + 60 = 65 and 66
  // and the check byte at 67. That makes 68 bytes, four more than a report holds.
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 6), (Bytes{0x10, 0x02, 0x01, 0x00, 60, 0xA8}));
  // 56 is the longest length that fits one report: 56 + 8 = 64.
  EXPECT_GT(frame[4], 56);
  EXPECT_EQ(frame[6], 4);  // the record number, then record 4
  // Records are 50 bytes apart in the table, so record 4 starts at 4 * 50 = 200.
  EXPECT_EQ(frame[7], varnel::sim::DefaultParameters()[200]);
  EXPECT_EQ(frame[65], 0x10);
  EXPECT_EQ(frame[66], 0x03);
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < 67; ++i) x ^= frame[i];
  EXPECT_EQ(frame[67], x);
  EXPECT_TRUE(client->Command(0x12)) << "the next reply is a normal frame";
}

TEST_F(SimFaults, ParameterRepliesThatTheHostMustNotTrust) {
  const auto table = varnel::sim::DefaultParameters();
  struct Case {
    const char* fault;
    std::uint8_t record;
    std::uint8_t number;  // as the reply names it
    std::size_t size;     // payload bytes after the number
    int selector;         // byte 1 of the reply to record 0, -1: as in the table
  };
  // A short record keeps half its bytes: 25 of 50, or 8 of the 16 in record 10.
  const Case cases[] = {
      {"bad-record-number:0", 0, 200, 50, -1}, {"bad-record-number:10", 10, 200, 16, -1},
      {"short-record:3", 3, 3, 25, -1},        {"short-record:10", 10, 10, 8, -1},
      {"bad-selector:32", 0, 0, 50, 32},       {"bad-selector:255", 0, 0, 50, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Start({c.fault});
    // Reads all records, so that the others are shown to be untouched by the fault.
    for (std::uint8_t n = 0; n <= 10; ++n) {
      const auto r = client->Command(0xA8, {n});
      ASSERT_TRUE(r) << static_cast<int>(n);
      ASSERT_FALSE(r->payload.empty());
      if (n != c.record) {
        // The number plus 50 bytes, or plus 16 for record 10, the last: 10 * 50 + 16 = 516 bytes
        // of table.
        EXPECT_EQ(r->payload.size(), n < 10 ? 51u : 17u);
        EXPECT_EQ(r->payload[0], n);
        continue;
      }
      EXPECT_EQ(r->payload[0], c.number);
      ASSERT_EQ(r->payload.size(), 1 + c.size);
      // With a forced selector the first data byte is checked on its own, and the comparison with
      // the table starts after it.
      const std::size_t from = c.selector >= 0 ? 1 : 0;
      if (c.selector >= 0) {
        EXPECT_EQ(r->payload[1], c.selector);
      }
      for (std::size_t i = from; i < c.size; ++i) {
        // The data itself is genuine even under a wrong number or when cut short, so the host has
        // to notice the number or the size.
        EXPECT_EQ(r->payload[1 + i], table[50 * n + i]) << i;
      }
    }
    if (c.selector >= 0) {
      // A standing fault: served so every time; the device's own key stays that of its table.
      EXPECT_EQ(client->Command(0xA8, {0})->payload[1], c.selector);
      EXPECT_EQ(dev->DeviceKey(), varnel::sim::DeriveKey(table));
    } else {
      // Spent after one reply.
      EXPECT_EQ(client->Command(0xA8, {c.record})->payload[0], c.record);
    }
  }
}

TEST_F(SimFaults, UnsolicitedGarbageWhileStillAnswering) {
  Start({"garbage:5"});
  ASSERT_TRUE(dev->WaitUntil([&] { return dev->GetCounters().garbageReports >= 5; }, 2000ms));
  std::set<Report> seen;
  for (int i = 0; i < 5; ++i) {
    const auto r = client->Read(1000ms);
    ASSERT_TRUE(r);
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 5u) << "random, not one repeated report";
  // Not Command(), which would take the first report for the reply and fail on garbage.
  ASSERT_TRUE(client->Write(CommandFrame(0x12)));
  bool answered = false;
  // The reply may stand behind queued garbage, so up to 200 reports are searched for a frame that
  // passes all of ParseReply()'s checks.
  for (int i = 0; i < 200 && !answered; ++i) {
    const auto r = client->Read(1000ms);
    ASSERT_TRUE(r);
    const auto f = ParseReply(*r);
    answered = f && f->code == 0x12;
  }
  EXPECT_TRUE(answered);
}

TEST_F(SimFaults, ReadFailsOnceWhenTheNamedReportArrives) {
  Start({"read-error:2"});
  ASSERT_TRUE(client->Command(0x10));
  ASSERT_TRUE(client->Write(CommandFrame(0x12)));
  EXPECT_FALSE(client->Read(1000ms));
  // Read() clears the error first, so EIO comes from this call and tells the failure from a mere
  // timeout.
  EXPECT_EQ(client->lastError(), EIO);
  const auto r = client->Read(1000ms);
  ASSERT_TRUE(r) << "the reply is still there after the failed read";
  ASSERT_TRUE(ParseReply(*r));
  EXPECT_EQ(ParseReply(*r)->code, 0x12);
}

TEST_F(SimFaults, WritesFailOnceTheNamedNumberOfReportsArrived) {
  Start({"write-fail:2"});
  EXPECT_TRUE(client->Command(0x10));
  EXPECT_TRUE(client->Command(0x12));
  EXPECT_FALSE(client->Write(CommandFrame(0x12)));
  // Unlike a one-time fault, this one goes on: the second write fails too.
  EXPECT_FALSE(client->Write(CommandFrame(0x12)));
  // Failed writes never reach the device's count.
  EXPECT_EQ(dev->GetCounters().reports, 2u);
  dev->Unplug();
  dev->PlugIn();
  Connect();
  EXPECT_TRUE(client->Command(0x12)) << "a new appearance on the bus writes again";

  Start({"write-fail"});  // default 0: from the start
  EXPECT_FALSE(client->Write(CommandFrame(0x12)));
  EXPECT_EQ(dev->GetCounters().reports, 0u);
}

// Needs no fixture: faults can be added to a device that was never plugged in.
TEST(SimFaultNames, EveryListedFaultIsAcceptedAndMalformedOnesAreExplained) {
  VirtualBus bus;
  SimDevice dev(bus, FastConfig());
  std::set<std::string_view> names;
  for (const auto& f : SimDevice::FaultList()) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_TRUE(names.insert(f.name).second) << "listed twice";
    EXPECT_FALSE(f.help.empty());
    std::string error;
    // Each name is given bare, so faults that take an argument must have a default.
    EXPECT_TRUE(dev.AddFault(f.name, &error)) << error;
  }
  struct Case {
    const char* text;
    const char* error;
  };
  // The expected text is just a part of the message. A number too large to read, as in the slow
  // case, is reported like text that is no number, not as out of range.
  for (const Case c : {Case{"nosuch", "unknown fault \"nosuch\""},
                       Case{"", "unknown fault"},
                       Case{"no-reply-isp:", "must be a number"},
                       Case{"no-reply-isp:x", "must be a number"},
                       Case{"no-reply-isp:3x", "must be a number"},
                       Case{"no-reply-isp:-1", "must be a number"},
                       Case{"no-reply-isp:0", "from 1 to"},
                       Case{"bad-selector:31", "from 32 to 255"},
                       Case{"bad-record-number:11", "from 0 to 10"},
                       Case{"no-return:1", "takes no argument"},
                       Case{"slow:99999999999", "must be a number"}}) {
    SCOPED_TRACE(c.text);
    std::string error;
    EXPECT_FALSE(dev.AddFault(c.text, &error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace varnel::testing
