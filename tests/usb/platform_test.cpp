// The platform layer: event waits in priority order, auto-reset, time-outs, and the call into
// the user-interface thread that a stop releases.
#include "usb/platform.h"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/usb/fake_owner.h"

namespace varnel::testing {
namespace {

using namespace usb;
using namespace usb::platform;


TEST(UsbPlatform, WaitTakesTheFirstSignalledInOrderAndResetsOnlyThatOne) {
  Event receive, send, stop;
  stop.Set();
  send.Set();
  receive.Set();
  receive.Set();  // a second set of a signalled event does not count twice
  EXPECT_EQ(WaitAny({&receive, &send, &stop}, 0), 0);
  EXPECT_EQ(WaitAny({&receive, &send, &stop}, 0), 1);
  EXPECT_EQ(WaitAny({&receive, &send, &stop}, 0), 2);
  EXPECT_EQ(WaitAny({&receive, &send, &stop}, 0), kWaitTimeout);

  send.Set();
  EXPECT_TRUE(send.TryTake());
  EXPECT_FALSE(send.TryTake());
  stop.Set();
  stop.Reset();
  EXPECT_EQ(WaitAny({&receive, &send, &stop}, 0), kWaitTimeout);
}

TEST(UsbPlatform, WaitWakesOnASetFromAnotherThreadOrRunsOut) {
  Event a, b;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    b.Set();
  });
  EXPECT_EQ(WaitAny({&a, &b}, kInfinite), 1);
  setter.join();

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitAny({&a, &b}, 20), kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));

  // Many wake-ups across threads, none lost: every Set is taken by the one waiter.
  constexpr int kRounds = 2000;
  Event ping, pong;
  std::thread peer([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_EQ(WaitAny({&ping}, 5000), 0);
      pong.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Set();
    ASSERT_EQ(WaitAny({&a, &pong}, 5000), 1) << "round " << i;
  }
  peer.join();
}

TEST(UsbPlatform, CounterIsSteadyAndCountsAtItsFrequency) {
  const std::int64_t first = QueryCounter();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const std::int64_t second = QueryCounter();
  EXPECT_GE((second - first) * 1000 / QueryFrequency(), 5);
}

// A worker calling into this thread, as the writer thread delivers a packet.
struct Worker {
  explicit Worker(std::shared_ptr<UiCallGate> g, std::function<void()> call)
      : gate(std::move(g)), thread([this, call] {
          result = gate->RunAndWait(call) ? 1 : 0;
        }) {}
  ~Worker() {
    gate->Close();  // a worker still waiting (a failed test) is released, not hung
    thread.join();
  }
  // Waits (without an event loop) until RunAndWait has returned; false after five seconds.
  bool Returned() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (result.load() == -1 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return result.load() != -1;
  }
  std::shared_ptr<UiCallGate> gate;
  std::atomic<int> result{-1};
  std::thread thread;
};

TEST(UsbPlatform, CallGateRunsTheCallAndReleasesTheWorkerOnClose) {
  UiPoster poster;
  {  // Runs when the event loop comes round; the worker waits for it.
    int ran = 0;
    Worker worker(UiCallGate::Create(poster), [&] { ++ran; });
    ASSERT_TRUE(RunUntil([&] { return worker.result.load() != -1; }));
    EXPECT_EQ(worker.result.load(), 1);
    EXPECT_EQ(ran, 1);
  }
  {  // Closed before the loop ran it: the worker returns without it, and it never runs.
    int ran = 0;
    auto gate = UiCallGate::Create(poster);
    Worker worker(gate, [&] { ++ran; });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    gate->Close();
    ASSERT_TRUE(worker.Returned());  // no event loop needed
    EXPECT_EQ(worker.result.load(), 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 0);
    EXPECT_FALSE(gate->RunAndWait([&] { ++ran; }));  // closed: posts nothing
    QCoreApplication::processEvents();
    EXPECT_EQ(ran, 0);
  }
  {  // A call that throws has returned too: the worker goes on, the exception travels on.
    Worker worker(UiCallGate::Create(poster), [] { throw std::runtime_error("parse"); });
    bool caught = false;
    while (!caught) {
      try {
        QCoreApplication::sendPostedEvents();
      } catch (const std::runtime_error&) {
        caught = true;
      }
    }
    ASSERT_TRUE(worker.Returned());
    EXPECT_EQ(worker.result.load(), 1);
  }
  {  // Closed by the call itself: the worker is released while the call goes on.
    std::shared_ptr<UiCallGate> gate = UiCallGate::Create(poster);
    std::atomic<bool> afterClose{false};
    bool workerReleasedDuringCall = false;
    auto* raw = gate.get();
    Worker* worker = nullptr;
    Worker w(gate, [&] {
      raw->Close();
      // The worker does not wait for the rest of this call.
      workerReleasedDuringCall = RunUntil([&] { return worker->result.load() == 0; });
      afterClose = true;
    });
    worker = &w;
    ASSERT_TRUE(RunUntil([&] { return afterClose.load(); }));
    EXPECT_TRUE(workerReleasedDuringCall);
  }
}

}  // namespace
}  // namespace varnel::testing
