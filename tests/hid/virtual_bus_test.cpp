#include "hid/virtual_bus.h"

#include <gtest/gtest.h>

#include <QThread>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/event_loop.h"

namespace varnel::testing {
namespace {

using namespace hid;


std::vector<std::uint8_t> ReadOne(HidHandle& handle, std::size_t capacity = 128,
                                  int timeoutMs = 0, int* result = nullptr, int* error = nullptr) {
  std::vector<std::uint8_t> buf(capacity);
  int err = 0;
  const int n = handle.Read(buf.data(), buf.size(), timeoutMs, &err);
  if (result != nullptr) *result = n;
  if (error != nullptr) *error = err;
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

TEST(HidVirtualBus, ListsPluggedDevicesAndNotifiesOnTheCreatingThread) {
  VirtualBus bus;
  int calls = 0;
  bool onCreatingThread = true;
  QThread* const self = QThread::currentThread();
  const VirtualBus::ListenerId listener = bus.AddChangeListener([&] {
    ++calls;
    onCreatingThread = onCreatingThread && QThread::currentThread() == self;
  });
  auto run = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  auto odd = std::make_shared<VirtualDevice>(0x1234, 0x0001, 9, 33);

  std::thread([&] { bus.Plug(run); }).join();  // plugging works from any thread
  bus.Plug(odd);
  bus.Plug(odd);  // already plugged: no change
  EXPECT_EQ(calls, 0) << "the listener runs later, from the event loop";
  ASSERT_TRUE(RunUntil([&] { return calls == 2; }));
  EXPECT_TRUE(onCreatingThread);

  auto list = bus.Enumerate();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, run->Path());
  EXPECT_EQ(list[0].vendorId, 0x0168);
  EXPECT_EQ(list[0].productId, 0x0821);
  EXPECT_EQ(list[0].outputReportLength, 65);
  EXPECT_EQ(list[1].vendorId, 0x1234);
  EXPECT_EQ(list[1].outputReportLength, 9);
  EXPECT_EQ(list[1].inputReportLength, 33);
  EXPECT_NE(list[0].path, list[1].path);

  // A new identity shows only after the device comes back, under a new path.
  const std::string firstPath = run->Path();
  run->SetIdentity(0x0168, 0x0904);
  EXPECT_EQ(bus.Enumerate()[0].productId, 0x0821);
  bus.Unplug(run);
  bus.Unplug(run);  // not plugged any more: no change
  EXPECT_FALSE(run->Plugged());
  ASSERT_EQ(bus.Enumerate().size(), 1u);
  bus.Plug(run);
  list = bus.Enumerate();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].productId, 0x0904);
  EXPECT_NE(list[1].path, firstPath);
  ASSERT_TRUE(RunUntil([&] { return calls == 4; }));
  RunFor(20);
  EXPECT_EQ(calls, 4);

  bus.RemoveChangeListener(listener);
  bus.Unplug(odd);
  RunFor(20);
  EXPECT_EQ(calls, 4);
}

// A device's port is where it is plugged in: its own from its first Plug(), kept when it comes
// back (also under another identity), or the one given at Plug().
TEST(HidVirtualBus, EachDeviceKeepsItsPortAcrossPlugs) {
  VirtualBus bus;
  auto a = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  auto b = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  EXPECT_EQ(a->Port(), "");
  bus.Plug(a);
  bus.Plug(b);
  const std::string portA = a->Port();
  ASSERT_FALSE(portA.empty());
  EXPECT_NE(b->Port(), portA);
  auto list = bus.Enumerate();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].port, portA);
  EXPECT_EQ(list[1].port, b->Port());

  // Reset into the updater: a new path, the same port.
  const std::string pathA = a->Path();
  bus.Unplug(a);
  a->SetIdentity(0x0168, 0x0904);
  bus.Plug(a);
  EXPECT_NE(a->Path(), pathA);
  EXPECT_EQ(a->Port(), portA);
  // Moved to another socket, and it stays there.
  bus.Unplug(b);
  bus.Plug(b, "1-7");
  bus.Unplug(b);
  bus.Plug(b);
  list = bus.Enumerate();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].port, portA);
  EXPECT_EQ(list[0].productId, 0x0904);
  EXPECT_EQ(list[1].port, "1-7");
}

// One claim per device at a time, until it is released; a device that is not listed cannot be
// claimed, and the open error refuses claims too.
TEST(HidVirtualBus, ClaimsAreExclusiveUntilReleased) {
  VirtualBus bus;
  auto a = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  auto b = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  bus.Plug(a);
  bus.Plug(b);
  const auto list = bus.Enumerate();
  ASSERT_EQ(list.size(), 2u);
  int error = 0;
  auto claim = bus.Claim(list[0], &error);
  ASSERT_NE(claim, nullptr);
  EXPECT_EQ(bus.Claim(list[0], &error), nullptr);
  EXPECT_EQ(error, EBUSY);
  EXPECT_NE(bus.Claim(list[1], &error), nullptr) << "another device is free";
  claim.reset();
  claim = bus.Claim(list[0], &error);
  EXPECT_NE(claim, nullptr) << "free again once released";
  claim.reset();

  bus.SetOpenError(EACCES);
  error = 0;
  EXPECT_EQ(bus.Claim(list[1], &error), nullptr);
  EXPECT_EQ(error, EACCES);
  bus.SetOpenError(0);
  bus.Unplug(b);
  error = 0;
  EXPECT_EQ(bus.Claim(list[1], &error), nullptr);
  EXPECT_EQ(error, ENOENT);
}

// One lock per port at a time, kept while the unit on it resets: a second lock of the port fails
// with EWOULDBLOCK whatever path or identity the unit is listed under then (or while it is
// away); other ports lock on their own, and a released port locks again. A lock may outlive its
// bus, and each bus has ports of its own.
TEST(HidVirtualBus, PortLocksAreExclusivePerPortAcrossResets) {
  VirtualBus bus;
  auto a = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  auto b = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  bus.Plug(a, "1-4");
  bus.Plug(b, "1-5");
  const auto listedOn = [&](const std::string& port) {
    for (const auto& info : bus.Enumerate()) {
      if (info.port == port) return info;
    }
    return HidDeviceInfo{};
  };
  const HidDeviceInfo unitA = listedOn("1-4");
  const HidDeviceInfo unitB = listedOn("1-5");
  ASSERT_FALSE(unitA.path.empty());
  int error = 0;
  auto lockA = bus.LockPort(unitA, &error);
  ASSERT_NE(lockA, nullptr) << error;

  // The unit resets into its updater: away for a while, then back on its port on a new path.
  bus.Unplug(a);
  error = 0;
  EXPECT_EQ(bus.LockPort(unitA, &error), nullptr) << "locked while the unit is away";
  EXPECT_EQ(error, EWOULDBLOCK);
  a->SetIdentity(0x0168, 0x0904);
  bus.Plug(a);
  const HidDeviceInfo updater = listedOn("1-4");
  ASSERT_EQ(updater.productId, 0x0904);
  ASSERT_NE(updater.path, unitA.path);

  const auto listing = [](const std::string& path, const std::string& port) {
    HidDeviceInfo info;
    info.path = path;
    info.port = port;
    return info;
  };
  struct Case {
    const char* what;
    HidDeviceInfo info;
    int error;  // 0: locks (and stays locked for the cases after it)
  };
  const Case cases[] = {
      {"the unit as first listed", unitA, EWOULDBLOCK},
      {"the unit under its updater identity", updater, EWOULDBLOCK},
      {"the port alone", listing("", "1-4"), EWOULDBLOCK},
      {"another unit's port", unitB, 0},
      {"that port again", unitB, EWOULDBLOCK},
      {"a device listed with no port: its path", listing("/virtual/odd", ""), 0},
      {"that path again", listing("/virtual/odd", ""), EWOULDBLOCK},
      {"neither port nor path", HidDeviceInfo{}, ENOENT},
  };
  std::vector<std::unique_ptr<HidPortLock>> held;
  for (const Case& c : cases) {
    error = 0;
    auto lock = bus.LockPort(c.info, &error);
    EXPECT_EQ(lock != nullptr, c.error == 0) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    if (lock) held.push_back(std::move(lock));
  }

  lockA.reset();
  lockA = bus.LockPort(updater, &error);
  ASSERT_NE(lockA, nullptr) << "free once released";

  std::unique_ptr<HidPortLock> outliving;
  {
    VirtualBus other;
    outliving = other.LockPort(unitA, &error);
    EXPECT_NE(outliving, nullptr) << "another bus, other ports";
  }
  outliving.reset();  // its bus has gone: nothing to free there, and nothing freed here
  error = 0;
  EXPECT_EQ(bus.LockPort(updater, &error), nullptr);
  EXPECT_EQ(error, EWOULDBLOCK);
}

TEST(HidVirtualBus, InputReportsArePaddedOrCutAndQueuedPerHandle) {
  VirtualBus bus;
  auto dev = std::make_shared<VirtualDevice>(0x0168, 0x0821, 65, 9);  // 8 data bytes per report
  dev->PushInput({1, 2, 3});  // not plugged: dropped
  bus.Plug(dev);
  int error = 0;
  auto a = bus.Open(dev->Path(), &error);
  auto b = bus.Open(dev->Path(), &error);
  ASSERT_TRUE(a && b);

  struct Case {
    std::vector<std::uint8_t> pushed;
    std::vector<std::uint8_t> read;  // report id first
  };
  const Case cases[] = {
      {{1, 2, 3}, {0, 1, 2, 3, 0, 0, 0, 0, 0}},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {{}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) dev->PushInput(c.pushed);
  for (const auto& c : cases) {
    EXPECT_EQ(ReadOne(*a), c.read);
    EXPECT_EQ(ReadOne(*b), c.read) << "each handle has its own queue";
  }
  int result = 7;
  EXPECT_TRUE(ReadOne(*a, 128, 0, &result).empty());
  EXPECT_EQ(result, 0) << "time-out reads 0";

  // A short buffer takes the start of the report.
  dev->PushInput({5, 6, 7});
  EXPECT_EQ(ReadOne(*a, 3), (std::vector<std::uint8_t>{0, 5, 6}));

  // A handle keeps 64 reports; later ones are dropped until it reads.
  for (std::uint8_t i = 0; i < 70; ++i) dev->PushInput({i});
  for (std::uint8_t i = 0; i < 64; ++i) ASSERT_EQ(ReadOne(*a).at(1), i);
  ReadOne(*a, 128, 0, &result);
  EXPECT_EQ(result, 0);
}

TEST(HidVirtualBus, FaultsAndUnplugFailTheHandle) {
  VirtualBus bus;
  auto dev = std::make_shared<VirtualDevice>(0x0168, 0x0904);
  std::vector<std::vector<std::uint8_t>> written;
  dev->SetWriteHandler([&](const std::uint8_t* report, std::size_t length) {
    written.emplace_back(report, report + length);
  });
  int error = 0;
  EXPECT_EQ(bus.Open("/virtual/none", &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  bus.Plug(dev);
  bus.SetOpenError(EACCES);
  EXPECT_EQ(bus.Open(dev->Path(), &error), nullptr);
  EXPECT_EQ(error, EACCES);
  bus.SetOpenError(0);
  auto handle = bus.Open(dev->Path(), &error);
  ASSERT_TRUE(handle);

  const std::uint8_t report[] = {0, 0x10, 0x02, 0x01};
  EXPECT_TRUE(handle->Write(report, sizeof report));
  EXPECT_FALSE(handle->Write(report, 0));
  dev->SetWritesFail(true);
  EXPECT_FALSE(handle->Write(report, sizeof report));
  dev->SetWritesFail(false);
  EXPECT_TRUE(handle->Write(report, 2));
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0], (std::vector<std::uint8_t>{0, 0x10, 0x02, 0x01}));
  EXPECT_EQ(written[1], (std::vector<std::uint8_t>{0, 0x10}));

  // Injected errors come before queued data, `count` times, then data flows again.
  dev->PushInput({42});
  dev->InjectReadError(EIO, 2);
  int result = 0;
  for (int i = 0; i < 2; ++i) {
    ReadOne(*handle, 128, 0, &result, &error);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(error, EIO);
  }
  EXPECT_EQ(ReadOne(*handle).at(1), 42);

  // After an unplug the handle fails for good, also after the device returns.
  bus.Unplug(dev);
  ReadOne(*handle, 128, 1000, &result, &error);  // returns at once, not after the time-out
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ENODEV);
  bus.Plug(dev);
  dev->PushInput({1});
  ReadOne(*handle, 128, 0, &result, &error);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ENODEV);
  EXPECT_FALSE(handle->Write(report, sizeof report));
  EXPECT_EQ(written.size(), 2u);
}

// Several listeners share a bus (one per controller): each hears every change, in the order they
// were added; one removed, also by another one during a notice, hears nothing more; one added
// during a notice hears the next change.
TEST(HidVirtualBus, EveryListenerHearsEachChange) {
  VirtualBus bus;
  std::vector<std::string> heard;
  VirtualBus::ListenerId second = 0;
  VirtualBus::ListenerId third = 0;
  const VirtualBus::ListenerId first = bus.AddChangeListener([&] {
    heard.push_back("first");
    if (heard.size() == 3) {
      bus.RemoveChangeListener(second);
      third = bus.AddChangeListener([&] { heard.push_back("third"); });
    }
  });
  second = bus.AddChangeListener([&] { heard.push_back("second"); });
  auto dev = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  bus.Plug(dev);
  ASSERT_TRUE(RunUntil([&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second"}));
  bus.Unplug(dev);
  ASSERT_TRUE(RunUntil([&] { return heard.size() == 3; }));
  RunFor(20);
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "second", "first"}))
      << "removed by the first before its turn";
  bus.Plug(dev);
  ASSERT_TRUE(RunUntil([&] { return heard.size() == 5; }));
  EXPECT_EQ(heard.back(), "third");
  bus.RemoveChangeListener(first);
  bus.RemoveChangeListener(third);
  bus.Unplug(dev);
  RunFor(20);
  EXPECT_EQ(heard.size(), 5u);
}

// With a departure delay the bus behaves as hidraw does: the handle fails at once, the device
// stays listed (opening it fails with ENODEV) until the delay has passed, then it leaves the
// list with a change notice.
TEST(HidVirtualBus, DepartureDelayKeepsTheLeavingDeviceListed) {
  VirtualBus bus;
  int notices = 0;
  bus.AddChangeListener([&] { ++notices; });
  bus.SetDepartureDelay(std::chrono::milliseconds(200));
  auto dev = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  bus.Plug(dev);
  ASSERT_TRUE(RunUntil([&] { return notices == 1; }));
  const std::string path = dev->Path();
  int error = 0;
  auto handle = bus.Open(path, &error);
  ASSERT_TRUE(handle);

  bus.Unplug(dev);
  int result = 0;
  ReadOne(*handle, 128, 0, &result, &error);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ENODEV);
  ASSERT_EQ(bus.Enumerate().size(), 1u);
  EXPECT_EQ(bus.Enumerate()[0].path, path);
  EXPECT_EQ(bus.Enumerate()[0].productId, 0x0821);
  EXPECT_EQ(bus.Open(path, &error), nullptr);
  EXPECT_EQ(error, ENODEV);
  RunFor(50);
  EXPECT_EQ(notices, 1);

  ASSERT_TRUE(RunUntil([&] { return notices == 2; }));
  EXPECT_TRUE(bus.Enumerate().empty());
  EXPECT_EQ(bus.Open(path, &error), nullptr);
  EXPECT_EQ(error, ENOENT);
}

TEST(HidVirtualBus, BlockedReadWakesForReportFromAnotherThread) {
  VirtualBus bus;
  auto dev = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  bus.Plug(dev);
  int error = 0;
  auto handle = bus.Open(dev->Path(), &error);
  ASSERT_TRUE(handle);
  std::thread pusher([&] { dev->PushInput({9, 8, 7}); });
  auto report = ReadOne(*handle, 128, 5000);
  pusher.join();
  ASSERT_EQ(report.size(), 65u);
  EXPECT_EQ(report[1], 9);
  EXPECT_EQ(report[3], 7);
}

// A check-in ends the read thread of an attached device through this: without it the read
// waits for its whole time-out (here it would never end, and the test would hang).
TEST(HidVirtualBus, CancelledReadsReturnAtOnceAndStayCancelled) {
  VirtualBus bus;
  auto dev = std::make_shared<VirtualDevice>(0x0168, 0x0821);
  bus.Plug(dev);
  int error = 0;
  auto handle = bus.Open(dev->Path(), &error);
  auto other = bus.Open(dev->Path(), &error);
  ASSERT_TRUE(handle && other);
  int result = -2;
  std::thread reader([&] { ReadOne(*handle, 128, -1, &result); });  // no time-out
  handle->CancelReads();
  reader.join();
  EXPECT_EQ(result, 0);
  // Later reads return 0 too, even with a report queued; another handle still gets it.
  dev->PushInput({5});
  EXPECT_TRUE(ReadOne(*handle, 128, -1, &result).empty());
  EXPECT_EQ(result, 0);
  const auto report = ReadOne(*other, 128, 5000);
  ASSERT_EQ(report.size(), 65u);
  EXPECT_EQ(report[1], 5);
}

// A reader that wants no report before a moment waits for the first one from then on: the
// reports that come before it stay queued and do not end the wait; the wait ends as soon as
// a read would not wait (such a report, an error, a departure, a cancel), at that moment for
// a full queue, and on InterruptWait(), also one called before the wait began.
TEST(HidVirtualBus, AwaitReportFromWaitsForTheFirstReportFromThatMoment) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  using Device = std::shared_ptr<VirtualDevice>;
  using Then = std::function<void(VirtualBus&, const Device&, HidHandle&)>;
  const auto after = [](int ms) { std::this_thread::sleep_for(milliseconds(ms)); };
  struct Case {
    const char* name;
    int queuedFirst;      // reports queued before the wait begins, all before `from`
    bool interruptFirst;  // InterruptWait() before the wait begins
    Then then;            // on another thread once the wait has begun; `from` is 300 ms away
    bool readOn;          // what the wait returns
    bool endsAtFrom;      // it returns at `from` or later
    int nextRead;         // after the queued reports: 1 a report from `from` on, 0 none, -1 error
  };
  const Case cases[] = {
      {"a report from then on", 2, false,
       [&](VirtualBus&, const Device& d, HidHandle&) {
         after(10);
         d->PushInput({0xE0});  // before `from`: the wait goes on
         after(310);
         d->PushInput({0x01});
       },
       true, true, 1},
      {"a full queue", 64, false, nullptr, true, true, 0},
      {"an interrupt before the wait", 0, true, nullptr, false, false, 0},
      {"an interrupt", 1, false,
       [&](VirtualBus&, const Device&, HidHandle& h) {
         after(10);
         h.InterruptWait();
       },
       false, false, 0},
      {"a read error", 0, false,
       [](VirtualBus&, const Device& d, HidHandle&) { d->InjectReadError(EIO, 1); }, true, false,
       -1},
      {"a departure", 0, false,
       [](VirtualBus& bus, const Device& d, HidHandle&) { bus.Unplug(d); }, true, false, -1},
      {"cancelled reads", 0, false,
       [](VirtualBus&, const Device&, HidHandle& h) { h.CancelReads(); }, true, false, 0},
      {"nothing until its end", 1, false, nullptr, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualBus bus;
    auto dev = std::make_shared<VirtualDevice>(0x0168, 0x0821);
    bus.Plug(dev);
    int error = 0;
    auto handle = bus.Open(dev->Path(), &error);
    ASSERT_TRUE(handle);
    for (int i = 0; i < c.queuedFirst; ++i) dev->PushInput({0xE0});
    if (c.interruptFirst) handle->InterruptWait();
    const Clock::time_point from = Clock::now() + milliseconds(300);
    const Clock::time_point until = from + milliseconds(100);
    std::thread other;
    if (c.then) other = std::thread([&] { c.then(bus, dev, *handle); });
    const bool readOn = handle->AwaitReportFrom(from, until);
    const Clock::time_point returned = Clock::now();
    if (other.joinable()) other.join();
    EXPECT_EQ(readOn, c.readOn);
    EXPECT_EQ(returned >= from, c.endsAtFrom);
    if (!c.readOn && c.endsAtFrom) {
      EXPECT_GE(returned, until) << "ended before its end";
    }
    // The reports from before `from` are still queued, in order, ahead of any later one.
    int result = 0;
    for (;;) {
      const auto report = ReadOne(*handle, 128, 0, &result, &error);
      if (result <= 0 || report.at(1) != 0xE0) break;
      EXPECT_LT(handle->LastReportArrival(), from);
    }
    EXPECT_EQ(result > 0 ? 1 : result, c.nextRead);
    if (result > 0) {
      EXPECT_GE(handle->LastReportArrival(), from);
    }
  }
}

TEST(HidSystemErrorText, GivesTheSystemMessage) {
  EXPECT_EQ(SystemErrorText(EACCES), "Permission denied");
  EXPECT_EQ(SystemErrorText(ENODEV), "No such device");
}

}  // namespace
}  // namespace varnel::testing
