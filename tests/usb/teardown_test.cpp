// Stopping and destroying a channel at the awkward moments, each repeated many times with varied
// timing: from inside its own delivery, from a nested event loop inside a delivery, while a
// delivery is posted but not yet run, and in the middle of a running request/reply exchange.
#include "usb/lusb_proc.h"

#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include <QTimer>
#include <gtest/gtest.h>

#include "tests/usb/fake_owner.h"

namespace varnel::testing {
namespace {

using namespace usb;

// The device answers each request at once with one frame, or with two frames in one report.
std::vector<BSTM> Echo(const BSTM& request, bool twoFrames) {
  const std::uint8_t command = request.size() > 5 ? request[5] : 0;
  if (!twoFrames) return {Reply(command)};
  BSTM both = Reply(command);
  const BSTM second = Reply(static_cast<std::uint8_t>(command + 1));
  both.insert(both.end(), second.begin(), second.end());
  return {both};
}

class UsbTeardown : public ::testing::Test {
 protected:
  std::unique_ptr<LUsbProc> Open() {
    auto channel = std::make_unique<LUsbProc>(&owner);
    EXPECT_TRUE(channel->Start());
    channel->SetKeepAliveOff(true);
    owner.link->channel = channel.get();
    return channel;
  }
  void Destroy(std::unique_ptr<LUsbProc>& channel) {
    owner.link->channel = nullptr;
    channel.reset();
  }
  // After a destruction: nothing more reaches the owner, whatever was still posted.
  void ExpectSilenceAfter(std::size_t packets, std::size_t writes) {
    RunFor(2);
    EXPECT_EQ(owner.packets.size(), packets);
    EXPECT_EQ(owner.WriteCount(), writes);
  }

  FakeOwner owner;
};

TEST_F(UsbTeardown, StopAndDestroyFromInsideItsOwnDelivery) {
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    const bool twoFrames = round % 2 == 1;  // the second frame must never be delivered
    owner.SetReply([twoFrames](const BSTM& r) { return Echo(r, twoFrames); });
    std::unique_ptr<LUsbProc> channel = Open();
    const std::size_t packets = owner.packets.size();
    owner.onPacket = [&](const BSTM&) {
      channel->Transmit(Request(1, 0x30));  // queued, and dropped by the stop
      if (round % 4 < 2) channel->Stop();   // Disconnect stops, then destroys
      Destroy(channel);
    };
    channel->Transmit(Request(1, 0x20));
    ASSERT_TRUE(RunUntil([&] { return channel == nullptr; }));
    owner.onPacket = nullptr;
    EXPECT_EQ(owner.packets.size(), packets + 1);
    ExpectSilenceAfter(packets + 1, owner.WriteCount());
    for (const Note& n : owner.notes) ASSERT_NE(n.code, kNotifyStopTimeout);
  }
}

// Bytes assembled and delivered on the user-interface thread (ReceiveHere): each whole packet
// reaches the owner before the call returns, in order, and the request the owner queued in a
// delivery is written after it. An owner that stops or destroys the channel inside a delivery
// gets nothing more: not the second frame of the same report, nor a write of what it queued.
TEST_F(UsbTeardown, ReceiveHereDeliversAtOnceAndNothingAfterTheChannelStops) {
  enum class Then { GoOn, Stop, Destroy, StopAndDestroy };
  for (const Then then : {Then::GoOn, Then::Stop, Then::Destroy, Then::StopAndDestroy}) {
    SCOPED_TRACE(static_cast<int>(then));
    std::unique_ptr<LUsbProc> channel = Open();
    const std::size_t writes = owner.WriteCount();
    channel->Transmit(Request(1, 0x20));  // at rest: written at once, and in flight
    ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == writes + 1; }));
    const std::size_t packets = owner.packets.size();
    bool first = true;
    owner.onPacket = [&](const BSTM&) {
      if (!first) return;
      first = false;
      channel->Transmit(Request(1, 0x30));  // queued behind the reply being delivered
      if (then == Then::Stop || then == Then::StopAndDestroy) channel->Stop();
      if (then == Then::Destroy || then == Then::StopAndDestroy) Destroy(channel);
    };
    BSTM both = Reply(0x20);
    const BSTM second = Reply(0x31);
    both.insert(both.end(), second.begin(), second.end());
    channel->ReceiveHere(both.data(), static_cast<std::int32_t>(both.size()));
    owner.onPacket = nullptr;
    if (then == Then::GoOn) {
      ASSERT_EQ(owner.packets.size(), packets + 2);  // both, before the call returned
      EXPECT_EQ(owner.packets[packets], Reply(0x20));
      EXPECT_EQ(owner.packets[packets + 1], second);
      EXPECT_TRUE(RunUntil([&] { return owner.Wrote(Request(1, 0x30)); }));
      Destroy(channel);
    } else {
      EXPECT_EQ(owner.packets.size(), packets + 1);
      ExpectSilenceAfter(packets + 1, writes + 1);
      channel.reset();
    }
  }
}

TEST_F(UsbTeardown, DestroyFromANestedEventLoopInsideADelivery) {
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    owner.SetReply([](const BSTM& r) { return Echo(r, true); });
    std::unique_ptr<LUsbProc> channel = Open();
    const std::size_t packets = owner.packets.size();
    bool returned = false;
    owner.onPacket = [&](const BSTM&) {
      // A modal message box: its loop goes on running events, one of which closes the channel.
      QEventLoop modal;
      QTimer::singleShot(round % 3, [&] {
        Destroy(channel);
        modal.quit();
      });
      modal.exec();
      returned = true;
    };
    channel->Transmit(Request(1, 0x20));
    ASSERT_TRUE(RunUntil([&] { return returned; }));
    owner.onPacket = nullptr;
    EXPECT_EQ(channel, nullptr);
    ExpectSilenceAfter(packets + 1, owner.WriteCount());
  }
}

TEST_F(UsbTeardown, DestroyWhileADeliveryIsPostedButNotRun) {
  std::mt19937 random(7);
  owner.SetReply(nullptr);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<LUsbProc> channel = Open();
    const std::size_t packets = owner.packets.size();
    const std::size_t writes = owner.WriteCount();
    channel->Transmit(Request(1, 0x20));
    ASSERT_TRUE(RunUntil([&] { return owner.WriteCount() == writes + 1; }));
    Feed(*channel, Reply(0x20));
    // The writer thread assembles the reply and posts its delivery while this thread runs no
    // events; it is stopped before, while or after it does so.
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 400));
    Destroy(channel);
    ExpectSilenceAfter(packets, writes + 1);
  }
}

TEST_F(UsbTeardown, DestroyInTheMiddleOfARunningExchange) {
  std::mt19937 random(11);
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    const bool slowWrites = round % 2 == 0;  // a write that takes a while, as a real one does
    owner.SetOnWrite([slowWrites] {
      if (slowWrites) std::this_thread::sleep_for(std::chrono::microseconds(200));
    });
    owner.SetReply([](const BSTM& r) { return Echo(r, false); });
    std::unique_ptr<LUsbProc> channel = Open();
    owner.onPacket = [&](const BSTM& p) {
      channel->Transmit(Request(1, static_cast<std::uint8_t>(p[5] + 1)));  // the next request
    };
    channel->Transmit(Request(1, 0x00));
    RunFor(static_cast<int>(random() % 4));
    Destroy(channel);
    owner.onPacket = nullptr;
    ExpectSilenceAfter(owner.packets.size(), owner.WriteCount());
  }
  EXPECT_GT(owner.packets.size(), 0u);  // the exchanges did run
  for (const Note& n : owner.notes) ASSERT_NE(n.code, kNotifyStopTimeout);
}

TEST_F(UsbTeardown, DestroyRightAfterStartOrWithReportsPending) {
  for (int round = 0; round < 200; ++round) {
    std::unique_ptr<LUsbProc> channel = Open();
    if (round % 2 == 1) {
      channel->Transmit(Request(1, 0x20));
      for (int i = 0; i < 8; ++i) Feed(*channel, Reply(0x20));
    }
    Destroy(channel);
  }
  ExpectSilenceAfter(0, owner.WriteCount());
}

}  // namespace
}  // namespace varnel::testing
