#include "hid/hid_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <algorithm>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hid/virtual_bus.h"
#include "tests/common/event_loop.h"
#include "tests/common/forwarding_bus.h"

namespace varnel::testing {
namespace {

using namespace hid;


constexpr std::uint16_t kVendor = 0x0168;
constexpr std::uint16_t kRun = 0x0821;
constexpr std::uint16_t kUpdate = 0x0904;

// Records every event as a line of text, checks that each runs on the test (user-interface)
// thread, and lets a test act from inside a handler.
class Recorder : public HidControllerEvents {
 public:
  std::vector<std::string> log;
  bool allOnUiThread = true;
  int depth = 0;       // handlers running now
  int maxDepth = 0;    // deepest nesting of handlers seen
  std::function<bool(HidDevice*, int)> onEnumerate;
  std::function<void()> onChange;
  std::function<void(HidDevice*)> onUnplug;
  std::function<void(HidDevice*, std::uint8_t, const std::uint8_t*, std::uint16_t)> onData;
  std::vector<std::chrono::steady_clock::time_point> arrivals;  // of every report delivered

  void OnDeviceChange() override {
    Note("change");
    if (onChange) onChange();
  }
  bool OnEnumerate(HidDevice* device, int index) override {
    Note("enum " + std::to_string(index) + " " + Hex(device->ProductID()));
    return onEnumerate ? onEnumerate(device, index) : true;
  }
  void OnDeviceUnplug(HidDevice* device) override {
    Note("unplug " + Hex(device->ProductID()));
    Enter();
    if (onUnplug) onUnplug(device);
    --depth;
  }
  void OnDeviceData(HidDevice* device, std::uint8_t reportId, const std::uint8_t* data,
                    std::uint16_t size, std::chrono::steady_clock::time_point arrival,
                    std::chrono::steady_clock::time_point latest) override {
    arrivals.push_back(arrival);
    EXPECT_EQ(latest, arrival) << "the virtual bus times each report as it comes";
    Note("data " + Hex(device->ProductID()) + " id" + std::to_string(reportId) + " n" +
         std::to_string(size) + " first" + std::to_string(size > 0 ? data[0] : -1));
    Enter();
    if (onData) onData(device, reportId, data, size);
    --depth;
  }
  void OnDeviceDataError(HidDevice* device, std::uint32_t error) override {
    Note("error " + Hex(device->ProductID()) + " " + std::to_string(error));
  }
  void OnSystemDeviceChange() override { Note("system"); }
  void OnDeviceOpenError(const HidDeviceInfo& info, int error) override {
    Note("open error " + Hex(info.productId) + " " + std::to_string(error));
  }

  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& line : log) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::vector<std::string> Take() { return std::exchange(log, {}); }

 private:
  static std::string Hex(std::uint16_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", v);
    return text;
  }
  void Note(std::string line) {
    allOnUiThread = allOnUiThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    log.push_back(std::move(line));
  }
  void Enter() { maxDepth = std::max(maxDepth, ++depth); }
};

using Lines = std::vector<std::string>;

class HidControllerTest : public ::testing::Test {
 protected:
  std::shared_ptr<VirtualDevice> Plug(std::uint16_t product, std::uint16_t vendor = kVendor) {
    auto device = std::make_shared<VirtualDevice>(vendor, product, 65, 65);
    bus.Plug(device);
    return device;
  }
  // Waits until the events so far have settled: the log stops growing for a while.
  void Settle() {
    std::size_t size = 0;
    do {
      size = events.log.size();
      RunFor(30);
    } while (events.log.size() != size);
  }
  HidDevice* CheckOut(HidController& controller, int index) {
    HidDevice* device = nullptr;
    EXPECT_TRUE(controller.CheckOutByIndex(device, index)) << "index " << index;
    return device;
  }

  VirtualBus bus;
  Recorder events;
};

TEST_F(HidControllerTest, FirstScanArrivalsAndDeparturesAreReportedInOrder) {
  auto run = Plug(kRun);
  Settle();  // the bus's own notice of this plug comes before the controller exists
  HidController controller(bus, events, kVendor);
  EXPECT_TRUE(events.log.empty()) << "the first scan waits for the event loop";
  EXPECT_EQ(controller.Count(), 0);
  Settle();
  EXPECT_EQ(events.Take(), Lines{"change"});
  EXPECT_EQ(controller.Count(), 1);

  std::shared_ptr<VirtualDevice> update, other;
  struct Step {
    std::function<void()> act;
    Lines expected;
    int count;
  };
  const Step steps[] = {
      {[&] { update = Plug(kUpdate); }, {"change", "system"}, 2},
      {[&] { other = Plug(0x0001, 0x1234); }, {"system"}, 2},  // not our vendor
      {[&] { bus.Unplug(run); }, {"unplug 0821", "change", "system"}, 1},
      {[&] { bus.Unplug(other); }, {"system"}, 1},
      {[&] { controller.Rescan(); }, {}, 1},  // nothing changed
      {[&] { bus.Unplug(update); bus.Plug(run); },
       {"unplug 0904", "change", "system", "system"}, 1},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].act();
    Settle();
    EXPECT_EQ(events.Take(), steps[i].expected) << "step " << i;
    EXPECT_EQ(controller.Count(), steps[i].count) << "step " << i;
  }
  EXPECT_TRUE(events.allOnUiThread);
}

// Two controllers on one bus, each with a filter of its own (a station's engine per port): each
// lists, lends and reports only the devices its filter accepts, and both hear every change.
TEST_F(HidControllerTest, ControllersShareABusEachWithItsOwnDevices) {
  const auto onPort = [](const std::string& port) {
    return [port](const HidDeviceInfo& info) { return info.port == port; };
  };
  Recorder other;
  HidController left(bus, events, kVendor, onPort("1-1"));
  HidController right(bus, other, kVendor, onPort("1-2"));
  Settle();
  EXPECT_EQ(events.Take(), Lines{"change"});
  EXPECT_EQ(other.Take(), Lines{"change"});

  auto a = std::make_shared<VirtualDevice>(kVendor, kRun, 65, 65);
  bus.Plug(a, "1-1");
  Settle();
  EXPECT_EQ(events.Take(), (Lines{"change", "system"}));
  EXPECT_EQ(other.Take(), Lines{"system"}) << "a change of the bus, but no device of its own";
  EXPECT_EQ(left.Count(), 1);
  EXPECT_EQ(right.Count(), 0);
  HidDevice* none = nullptr;
  EXPECT_FALSE(right.CheckOutByIndex(none, 0));

  auto b = std::make_shared<VirtualDevice>(kVendor, kUpdate, 65, 65);
  bus.Plug(b, "1-2");
  Settle();
  EXPECT_EQ(right.Count(), 1);
  HidDevice* held = CheckOut(right, 0);
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->Port(), "1-2");
  b->PushInput({7});
  a->PushInput({8});
  ASSERT_TRUE(RunUntil([&] { return other.Count("data") == 1; }));
  Settle();
  EXPECT_EQ(events.Count("data"), 0) << "the left controller lent nothing";
  right.CheckIn(held);
  bus.Unplug(a);
  Settle();
  EXPECT_EQ(left.Count(), 0);
  EXPECT_EQ(right.Count(), 1);
}

TEST_F(HidControllerTest, FirstScanOfAnEmptyBusIsStillReportedOnce) {
  HidController controller(bus, events, kVendor);
  Settle();
  EXPECT_EQ(events.Take(), Lines{"change"});
  EXPECT_EQ(controller.Enumerate(), 0);
}

TEST_F(HidControllerTest, EnumerateVisitsInOrderUntilTheHandlerSaysStop) {
  Plug(kRun);
  Plug(kUpdate);
  Plug(kRun);
  HidController controller(bus, events);
  Settle();
  events.Take();
  EXPECT_EQ(controller.Enumerate(), 3);
  EXPECT_EQ(events.Take(), (Lines{"enum 0 0821", "enum 1 0904", "enum 2 0821"}));

  CheckOut(controller, 1);  // lent devices are visited too
  events.onEnumerate = [](HidDevice*, int index) { return index < 1; };
  EXPECT_EQ(controller.Enumerate(), 2);
  EXPECT_EQ(events.Take(), (Lines{"enum 0 0821", "enum 1 0904"}));
}

TEST_F(HidControllerTest, EachDeviceIsLentToOneHolderAtATime) {
  auto run = Plug(kRun);
  auto update = Plug(kUpdate, kVendor);
  HidController controller(bus, events, kVendor);
  Settle();

  HidDevice* device = reinterpret_cast<HidDevice*>(&events);  // must be cleared on failure
  for (int index : {-1, 2, 100}) {
    EXPECT_FALSE(controller.CheckOutByIndex(device, index)) << index;
    EXPECT_EQ(device, nullptr);
  }
  HidDevice* first = CheckOut(controller, 0);
  HidDevice* second = CheckOut(controller, 1);  // two present devices can both be lent
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ProductID(), kRun);
  EXPECT_EQ(second->ProductID(), kUpdate);
  EXPECT_EQ(first->Path(), run->Path());
  EXPECT_EQ(first->Port(), run->Port());
  EXPECT_NE(first->Port(), second->Port());
  device = first;
  EXPECT_FALSE(controller.CheckOutByIndex(device, 0)) << "already lent";
  EXPECT_EQ(device, nullptr);

  HidDevice* held = first;
  controller.CheckIn(held);
  EXPECT_EQ(held, nullptr);
  controller.CheckIn(held);  // null: nothing happens
  EXPECT_EQ(CheckOut(controller, 0), first) << "same object, lent again";
  Settle();
  EXPECT_EQ(events.Count("open error"), 0);
}

// A refused check-out fails (device null) and is reported once per path and error while the
// device stays listed. (A refused access waits for its grace first: the next test.)
TEST_F(HidControllerTest, RefusedOpenFailsTheCheckOutAndIsReportedOncePerPathAndError) {
  auto run = Plug(kRun);
  HidController controller(bus, events);
  Settle();
  events.Take();
  // The reports among the events so far (the scans meanwhile offer the device again).
  const auto openErrors = [&] {
    Lines found;
    for (const std::string& line : events.Take()) {
      if (line.rfind("open error", 0) == 0) found.push_back(line);
    }
    return found;
  };
  struct Case {
    int error;
    bool reported;
  };
  const Case cases[] = {{EBUSY, true}, {EBUSY, false}, {EIO, true}, {EBUSY, false}};
  for (const auto& c : cases) {
    bus.SetOpenError(c.error);
    HidDevice* device = nullptr;
    EXPECT_FALSE(controller.CheckOutByIndex(device, 0));
    EXPECT_EQ(device, nullptr);
    Settle();
    EXPECT_EQ(openErrors(),
              c.reported ? Lines{"open error 0821 " + std::to_string(c.error)} : Lines{})
        << c.error;
  }
  // The same device back on the bus is a new arrival: its refusal is told again.
  bus.Unplug(run);
  bus.Plug(run);
  Settle();
  events.Take();
  HidDevice* device = nullptr;
  EXPECT_FALSE(controller.CheckOutByIndex(device, 0));
  Settle();
  EXPECT_EQ(openErrors(), Lines{"open error 0821 " + std::to_string(EBUSY)});
  bus.SetOpenError(0);
  EXPECT_NE(CheckOut(controller, 0), nullptr);
}

// Every scan offers a device whose check-out was refused again, until a check-out succeeds; a
// device held elsewhere (EBUSY) is reported at once, a refused access only once it has lasted
// kAccessGrace from the scan that first listed the device (udev grants access a moment late).
TEST_F(HidControllerTest, RefusedCheckOutIsOfferedAgainAndAccessIsReportedAfterItsGrace) {
  HidController controller(bus, events);
  Settle();
  HidDevice* held = nullptr;
  // The owner tries the device whenever it is offered, as the window does.
  events.onChange = [&] {
    if (held == nullptr) controller.CheckOutByIndex(held, 0);
  };
  struct Case {
    int error;
    bool atOnce;
  };
  for (const Case c : {Case{EBUSY, true}, Case{EACCES, false}}) {
    SCOPED_TRACE(c.error);
    events.Take();
    bus.SetOpenError(c.error);
    const auto pluggedAt = std::chrono::steady_clock::now();
    auto device = Plug(kRun);
    const std::string refusal = "open error 0821 " + std::to_string(c.error);
    // The arrival and two more scans: three attempts, none taken.
    ASSERT_TRUE(RunUntil([&] { return events.Count("change") >= 3; }, 5000));
    EXPECT_EQ(held, nullptr);
    if (c.atOnce) {
      EXPECT_EQ(events.Count(refusal), 1);
    } else if (std::chrono::steady_clock::now() - pluggedAt < HidController::kAccessGrace) {
      EXPECT_EQ(events.Count(refusal), 0) << "an access refused for less than the grace";
    }
    ASSERT_TRUE(RunUntil([&] { return events.Count(refusal) == 1; },
                         static_cast<int>(HidController::kAccessGrace.count()) + 5000));
    if (!c.atOnce) {
      EXPECT_GE(std::chrono::steady_clock::now() - pluggedAt, HidController::kAccessGrace);
    }
    const int attempts = events.Count("change");
    ASSERT_TRUE(RunUntil([&] { return events.Count("change") >= attempts + 2; }, 5000));
    EXPECT_EQ(events.Count(refusal), 1) << "once per path and error";
    EXPECT_EQ(events.Count("open error"), 1);

    // The same device back on the bus is a new arrival: its refusal is told again.
    if (c.atOnce) {
      bus.Unplug(device);
      bus.Plug(device);
      ASSERT_TRUE(RunUntil([&] { return events.Count(refusal) == 2; }, 5000));
    }

    // Let go (access granted, the other holder gone): the next scan's offer takes it, and a
    // lent device is offered no more.
    bus.SetOpenError(0);
    ASSERT_TRUE(RunUntil([&] { return held != nullptr; }, 5000));
    EXPECT_EQ(held->Path(), device->Path());
    const int changes = events.Count("change");
    RunFor(600);
    EXPECT_EQ(events.Count("change"), changes);
    controller.CheckIn(held);
    bus.Unplug(device);
    Settle();
  }
}

// One holder per device on the bus, also across controllers (two programs): the second one's
// check-out is refused with EBUSY, reported at once, and succeeds at a scan after the first
// one has checked the device in.
TEST_F(HidControllerTest, ADeviceLentByAnotherControllerIsInUseUntilCheckedIn) {
  auto run = Plug(kRun);
  Recorder otherEvents;
  HidController first(bus, events, kVendor);
  HidController second(bus, otherEvents, kVendor);
  Settle();
  HidDevice* firstHeld = CheckOut(first, 0);
  ASSERT_NE(firstHeld, nullptr);
  HidDevice* secondHeld = nullptr;
  otherEvents.onChange = [&] {
    if (secondHeld == nullptr) second.CheckOutByIndex(secondHeld, 0);
  };
  EXPECT_FALSE(second.CheckOutByIndex(secondHeld, 0));
  ASSERT_TRUE(RunUntil([&] { return otherEvents.Count("change") >= 3; }, 5000));
  EXPECT_EQ(secondHeld, nullptr);
  EXPECT_EQ(otherEvents.Count("open error 0821 " + std::to_string(EBUSY)), 1);

  first.CheckIn(firstHeld);
  ASSERT_TRUE(RunUntil([&] { return secondHeld != nullptr; }, 5000));
  HidDevice* again = nullptr;
  EXPECT_FALSE(first.CheckOutByIndex(again, 0)) << "now the second one holds it";
  second.CheckIn(secondHeld);
  EXPECT_EQ(events.Count("open error"), 0);
}

TEST_F(HidControllerTest, ReportsReachTheHandlerOneAtATimeAndWritesReachTheDevice) {
  auto run = std::make_shared<VirtualDevice>(kVendor, kRun, 65, 65);
  std::vector<std::vector<std::uint8_t>> written;
  run->SetWriteHandler([&](const std::uint8_t* report, std::size_t length) {
    written.emplace_back(report, report + length);
  });
  bus.Plug(run);
  HidController controller(bus, events);
  Settle();
  events.Take();
  HidDevice* device = CheckOut(controller, 0);
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->GetCaps().OutputReportByteLength, 65);
  EXPECT_EQ(device->GetCaps().InputReportByteLength, 65);

  // The first handler runs a nested event loop: were the read thread not waiting for it, the
  // next report would be handled inside it.
  std::vector<std::vector<std::uint8_t>> received;
  events.onData = [&](HidDevice*, std::uint8_t, const std::uint8_t* data, std::uint16_t size) {
    received.emplace_back(data, data + size);
    if (received.size() == 1) RunFor(50);
  };
  const auto beforePush = std::chrono::steady_clock::now();
  for (std::uint8_t i = 1; i <= 3; ++i) run->PushInput({i, 0x55});
  const auto afterPush = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil([&] { return received.size() == 3; }));
  // Each report carries when it reached the host, not when its handler ran (the last two
  // waited 50 ms behind the first).
  ASSERT_EQ(events.arrivals.size(), 3u);
  for (const auto arrival : events.arrivals) {
    EXPECT_GE(arrival, beforePush);
    EXPECT_LE(arrival, afterPush);
  }
  EXPECT_EQ(events.maxDepth, 1);
  EXPECT_EQ(events.Take(), (Lines{"data 0821 id0 n64 first1", "data 0821 id0 n64 first2",
                                  "data 0821 id0 n64 first3"}));
  EXPECT_EQ(received[2][1], 0x55);
  EXPECT_EQ(received[2][63], 0);

  std::uint8_t report[65] = {0, 0x10, 0x02};
  std::uint32_t count = 99;
  EXPECT_TRUE(device->WriteFile(report, 65, &count));
  EXPECT_EQ(count, 65u);
  run->SetWritesFail(true);
  EXPECT_FALSE(device->WriteFile(report, 65, &count));
  EXPECT_EQ(count, 0u);
  run->SetWritesFail(false);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].size(), 65u);
  EXPECT_EQ(written[0][2], 0x02);

  HidDevice* held = device;
  controller.CheckIn(held);
  EXPECT_FALSE(device->WriteFile(report, 65, &count)) << "not lent any more";
  run->PushInput({4});
  Settle();
  EXPECT_TRUE(events.log.empty()) << "a device that is not lent is not read";
  EXPECT_TRUE(events.allOnUiThread);
}

TEST_F(HidControllerTest, ReadErrorsAreReportedWithoutFlooding) {
  struct Case {
    int error;
    bool readsOn;  // data after the error still arrives
  };
  // ENODEV while the device stays listed: the handle is dead, reading stops until check-in, and
  // the error is reported once the device has stayed listed for a while (2 s).
  const Case cases[] = {{EIO, true}, {EPROTO, true}, {ENODEV, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto run = Plug(kRun);
    HidController controller(bus, events);
    Settle();
    HidDevice* device = CheckOut(controller, 0);
    events.Take();
    run->InjectReadError(c.error, 1);
    run->PushInput({7});
    Lines expected{"error 0821 " + std::to_string(c.error)};
    if (c.readsOn) expected.push_back("data 0821 id0 n64 first7");
    RunUntil([&] { return events.log.size() >= expected.size(); });  // after the back-off
    Settle();
    EXPECT_EQ(events.Take(), expected);

    // A device that fails every read is reported about once per back-off, not in a flood.
    run->InjectReadError(c.error, 1000000);
    RunFor(250);
    EXPECT_LE(events.Count("error"), c.readsOn ? 5 : 0);
    controller.CheckIn(device);
    run->InjectReadError(0, 0);
    bus.Unplug(run);
    Settle();
  }
}

TEST_F(HidControllerTest, UnpluggedDeviceStaysValidUntilCheckIn) {
  auto run = Plug(kRun);
  auto update = Plug(kUpdate);
  HidController controller(bus, events);
  Settle();
  HidDevice* device = CheckOut(controller, 0);
  run->PushInput({1});
  ASSERT_TRUE(RunUntil([&] { return events.Count("data") == 1; }));
  events.Take();

  bus.Unplug(run);
  Settle();
  EXPECT_EQ(events.Take(), (Lines{"unplug 0821", "change", "system"}))
      << "no read error for a device that left";
  EXPECT_EQ(controller.Count(), 1);
  EXPECT_EQ(device->ProductID(), kRun);  // still a valid object
  EXPECT_EQ(device->GetCaps().OutputReportByteLength, 65);
  std::uint8_t report[65] = {};
  EXPECT_FALSE(device->WriteFile(report, 65, nullptr));
  EXPECT_EQ(controller.Enumerate(), 1);
  EXPECT_EQ(events.Take(), Lines{"enum 0 0904"});
  controller.CheckIn(device);
  EXPECT_EQ(device, nullptr);

  // The window's way: hand the device back from inside the unplug event.
  HidDevice* held = CheckOut(controller, 0);
  events.onUnplug = [&](HidDevice* gone) {
    EXPECT_EQ(gone, held);
    controller.CheckIn(gone);
    held = nullptr;
  };
  bus.Unplug(update);
  Settle();
  EXPECT_EQ(held, nullptr);
  EXPECT_EQ(events.Take(), (Lines{"unplug 0904", "change", "system"}));
  EXPECT_EQ(controller.Count(), 0);
}

// What a bus lists is seen through: every entry `copies` times (hidapi lists a node once per
// top-level collection), with or without the bus's change notices.
class ListingBus : public ForwardingBus {
 public:
  ListingBus(HidBus& inner, int copies, bool notices)
      : ForwardingBus(inner), copies_(copies), notices_(notices) {}
  std::vector<HidDeviceInfo> Enumerate() override {
    std::vector<HidDeviceInfo> list;
    for (const auto& info : inner_.Enumerate()) list.insert(list.end(), static_cast<std::size_t>(copies_), info);
    return list;
  }

 protected:
  void SetChangeListener(std::function<void()> listener) override {
    ForwardingBus::SetChangeListener(notices_ ? std::move(listener) : std::function<void()>());
  }

 private:
  int copies_;
  bool notices_;
};

// A path listed twice is one device: one entry, lent once, each report delivered once, and a
// re-scan keeps the lent device.
TEST_F(HidControllerTest, OneDevicePerPathWhateverTheBusLists) {
  auto run = Plug(kRun);
  auto update = Plug(kUpdate);
  ListingBus twice(bus, 2, true);
  HidController controller(twice, events, kVendor);
  Settle();
  ASSERT_EQ(controller.Count(), 2);
  events.Take();
  EXPECT_EQ(controller.Enumerate(), 2);
  EXPECT_EQ(events.Take(), (Lines{"enum 0 0821", "enum 1 0904"}));
  HidDevice* device = CheckOut(controller, 0);
  HidDevice* again = nullptr;
  EXPECT_FALSE(controller.CheckOutByIndex(again, 0));
  run->PushInput({5});
  ASSERT_TRUE(RunUntil([&] { return events.Count("data") == 1; }));
  controller.Rescan();
  run->PushInput({6});
  Settle();
  EXPECT_EQ(events.Take(), (Lines{"data 0821 id0 n64 first5", "data 0821 id0 n64 first6"}));
  EXPECT_EQ(controller.Count(), 2);
  controller.CheckIn(device);
}

// A bus that sends no change notices (no udev events in a container): the controller's own
// scans find arrivals and departures, each reported as the system's device change.
TEST_F(HidControllerTest, ScansFindChangesTheBusDoesNotReport) {
  ListingBus deaf(bus, 1, false);
  HidController controller(deaf, events, kVendor);
  Settle();
  events.Take();
  auto run = Plug(kRun);
  ASSERT_TRUE(RunUntil([&] { return controller.Count() == 1; }, 3000));
  Settle();
  EXPECT_EQ(events.Take(), (Lines{"change", "system"}));
  HidDevice* device = CheckOut(controller, 0);
  bus.Unplug(run);
  ASSERT_TRUE(RunUntil([&] { return events.Count("unplug") == 1; }, 3000));
  Settle();
  // Found by the failed read's own scan (or a periodic one): no read error.
  const Lines lines = events.Take();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(Lines(lines.begin(), lines.begin() + 2), (Lines{"unplug 0821", "change"}));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("error", 0) == 0; }),
            0);
  controller.CheckIn(device);
}

// As on a real node, the read of a leaving device fails before the device leaves the list: the
// departure is reported, not a read error.
TEST_F(HidControllerTest, ReadFailingBeforeTheDepartureIsNoError) {
  bus.SetDepartureDelay(std::chrono::milliseconds(300));
  auto run = Plug(kRun);
  HidController controller(bus, events, kVendor);
  Settle();
  HidDevice* device = CheckOut(controller, 0);
  events.Take();
  bus.Unplug(run);
  ASSERT_TRUE(RunUntil([&] { return events.Count("unplug") == 1; }));
  Settle();
  EXPECT_EQ(events.Count("error"), 0) << "read failed while still listed";
  EXPECT_EQ(controller.Count(), 0);
  controller.CheckIn(device);
}

TEST_F(HidControllerTest, DestructionChecksEverythingInAndReportsNothing) {
  auto run = Plug(kRun);
  auto update = Plug(kUpdate);
  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    while (pushing) {
      run->PushInput({1});
      update->PushInput({2});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  {
    HidController controller(bus, events);
    Settle();
    CheckOut(controller, 0);
    CheckOut(controller, 1);
    ASSERT_TRUE(RunUntil([&] { return events.Count("data") >= 4; }));
    bus.Unplug(run);  // a lent device that left, not yet checked in
    events.Take();
  }  // deliveries and the unplug notice are still queued here
  Settle();
  pushing = false;
  pusher.join();
  EXPECT_TRUE(events.log.empty());
}

// Teardown races, repeated: a check-in from inside a delivery, a check-in while a delivery is
// queued, and an unplug while a report waits for delivery, with the device pushing reports
// from another thread all the time.
TEST_F(HidControllerTest, CheckInAndUnplugRaceWithDeliveries) {
  auto run = Plug(kRun);
  std::atomic<bool> pushing{true};
  std::thread pusher([&] {
    std::uint8_t n = 0;
    while (pushing) {
      run->PushInput({++n});
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  HidController controller(bus, events);
  Settle();

  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    // 1. Check-in from inside OnDeviceData.
    HidDevice* held = CheckOut(controller, 0);
    ASSERT_NE(held, nullptr);
    int dataAfterCheckIn = 0;
    bool checkedIn = false;
    events.onData = [&](HidDevice*, std::uint8_t, const std::uint8_t*, std::uint16_t) {
      if (checkedIn) {
        ++dataAfterCheckIn;
        return;
      }
      controller.CheckIn(held);
      checkedIn = true;
    };
    ASSERT_TRUE(RunUntil([&] { return checkedIn; }));
    EXPECT_EQ(held, nullptr);

    // 2. Check-in while the read thread waits for a queued delivery.
    held = CheckOut(controller, 0);
    ASSERT_NE(held, nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let it queue a report
    controller.CheckIn(held);
    RunFor(5);
    EXPECT_EQ(dataAfterCheckIn, 0);
    events.onData = nullptr;

    // 3. Unplug while a report waits for delivery; the window checks in from the unplug event.
    held = CheckOut(controller, 0);
    ASSERT_NE(held, nullptr);
    events.onUnplug = [&](HidDevice* gone) { controller.CheckIn(gone); held = nullptr; };
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::thread([&] { bus.Unplug(run); }).join();
    ASSERT_TRUE(RunUntil([&] { return held == nullptr; }));
    events.onUnplug = nullptr;
    bus.Plug(run);
    ASSERT_TRUE(RunUntil([&] { return controller.Count() == 1; }));
    events.Take();
  }
  pushing = false;
  pusher.join();
  EXPECT_EQ(events.maxDepth, 1);
  EXPECT_TRUE(events.allOnUiThread);
}

// An owner that drops the first reports on the read thread.
class DroppingRecorder : public Recorder {
 public:
  bool KeepReport(HidDevice* device, std::chrono::steady_clock::time_point arrival) override {
    if (QThread::currentThread() == QCoreApplication::instance()->thread()) askedOnUiThread = true;
    if (device == nullptr || arrival == std::chrono::steady_clock::time_point{}) badQuestion = true;
    return asked.fetch_add(1) >= dropFirst;
  }
  int dropFirst = 0;
  std::atomic<int> asked{0};
  std::atomic<bool> askedOnUiThread{false};
  std::atomic<bool> badQuestion{false};
};

// A report the owner drops on the read thread is never handed over; the ones after it come in
// order, and a read error is handed over whatever the owner keeps.
TEST_F(HidControllerTest, ReportsTheOwnerDropsOnTheReadThreadAreNotHandedOver) {
  auto run = Plug(kRun);
  DroppingRecorder dropping;
  dropping.dropFirst = 2;
  HidController controller(bus, dropping);
  Settle();
  HidDevice* device = CheckOut(controller, 0);
  ASSERT_NE(device, nullptr);
  dropping.Take();
  for (std::uint8_t i = 1; i <= 4; ++i) run->PushInput({i});
  ASSERT_TRUE(RunUntil([&] { return dropping.Count("data") == 2; }));
  run->InjectReadError(EIO, 1);
  ASSERT_TRUE(RunUntil([&] { return dropping.Count("error") == 1; }));
  Settle();
  EXPECT_EQ(dropping.Take(),
            (Lines{"data 0821 id0 n64 first3", "data 0821 id0 n64 first4", "error 0821 5"}));
  EXPECT_EQ(dropping.asked.load(), 4);
  EXPECT_FALSE(dropping.askedOnUiThread.load());
  EXPECT_FALSE(dropping.badQuestion.load());
  controller.CheckIn(device);
}

// An owner that wants no report before a time it sets.
class WaitingRecorder : public Recorder {
 public:
  using Clock = std::chrono::steady_clock;
  Clock::time_point ReportsWantedFrom(HidDevice* /*device*/) override { return Wanted(); }
  // A report whose first data byte is in `later` moves the wanted time on by that much, on the
  // read thread as the report is read: the thread's next question already has the new time.
  bool KeepTimedReport(HidDevice* /*device*/, Clock::time_point /*arrival*/,
                       Clock::time_point /*latest*/, const std::uint8_t* report,
                       std::size_t length) override {
    if (length > 1) {
      const auto it = later.find(report[1]);
      if (it != later.end()) SetWanted(Clock::now() + it->second);
    }
    return true;
  }
  Clock::time_point Wanted() const {
    return Clock::time_point(std::chrono::nanoseconds(wantedNs.load()));
  }
  void SetWanted(Clock::time_point t) {
    wantedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }
  std::map<std::uint8_t, std::chrono::milliseconds> later;  // set before the reads begin
  std::atomic<std::int64_t> wantedNs{0};
};

// While the owner wants no report yet the read thread leaves them in the queue: the virtual bus
// keeps every report's arrival time, so the thread waits for the first report from the wanted
// time on (not for the time itself: a device that repeats its reports would otherwise wake it
// for each) and then hands over the queue in order, each report with the time it reached the
// host; a report that comes after that is handed over as it comes.
TEST_F(HidControllerTest, ReportsWaitInTheQueueUntilTheOwnerWantsThem) {
  using Clock = std::chrono::steady_clock;
  auto run = Plug(kRun);
  WaitingRecorder waiting;
  // After the first report nothing is wanted for 600 ms; after the fifth, for 30 s.
  waiting.later = {{0, std::chrono::milliseconds(600)}, {5, std::chrono::milliseconds(30000)}};
  std::vector<Clock::time_point> handedOverAt;
  waiting.onData = [&](HidDevice*, std::uint8_t, const std::uint8_t* data, std::uint16_t) {
    if (data[0] != 0) handedOverAt.push_back(Clock::now());
  };
  HidController controller(bus, waiting);
  Settle();
  HidDevice* device = CheckOut(controller, 0);
  ASSERT_NE(device, nullptr);
  run->PushInput({0});
  ASSERT_TRUE(RunUntil([&] { return waiting.Count("data") == 1; }, 5000));
  waiting.Take();
  waiting.arrivals.clear();
  const Clock::time_point wanted = waiting.Wanted();

  const Clock::time_point pushed = Clock::now();
  for (std::uint8_t i = 1; i <= 3; ++i) run->PushInput({i});
  const Clock::time_point allPushed = Clock::now();
  RunFor(200);
  EXPECT_EQ(waiting.Count("data"), 0) << "handed over before it is wanted";
  ASSERT_TRUE(RunUntil([&] { return Clock::now() >= wanted; }, 5000));
  RunFor(20);
  EXPECT_EQ(waiting.Count("data"), 0) << "handed over at the wanted time, before a report from "
                                         "then on came";

  run->PushInput({4});
  const Clock::time_point fourthPushed = Clock::now();
  ASSERT_TRUE(RunUntil([&] { return waiting.Count("data") == 4; }, 5000));
  EXPECT_EQ(waiting.Take(), (Lines{"data 0821 id0 n64 first1", "data 0821 id0 n64 first2",
                                   "data 0821 id0 n64 first3", "data 0821 id0 n64 first4"}));
  ASSERT_EQ(waiting.arrivals.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_GE(waiting.arrivals[i], pushed);
    EXPECT_LE(waiting.arrivals[i], allPushed);
  }
  EXPECT_GE(waiting.arrivals[3], wanted);
  EXPECT_LE(waiting.arrivals[3], fourthPushed);
  EXPECT_GE(handedOverAt.front(), wanted);

  // After the fifth the owner wants nothing for 30 s; moving that earlier through
  // ReportsWantedSooner() ends the thread's wait for a later report: what was queued meanwhile
  // is handed over at once.
  run->PushInput({5});
  ASSERT_TRUE(RunUntil([&] { return waiting.Count("data") == 1; }, 5000));
  EXPECT_EQ(waiting.Take(), (Lines{"data 0821 id0 n64 first5"}));
  run->PushInput({6});
  RunFor(50);
  EXPECT_EQ(waiting.Count("data"), 0) << "handed over 30 s before it is wanted";
  waiting.wantedNs = 0;
  controller.ReportsWantedSooner();
  ASSERT_TRUE(RunUntil([&] { return waiting.Count("data") == 1; }, 5000));
  EXPECT_EQ(waiting.Take(), (Lines{"data 0821 id0 n64 first6"}));
  controller.CheckIn(device);
}

// While a device is lent the periodic scans run every 2 s; once it is checked in they run every
// 250 ms again (the bounds below leave wide margins for a loaded machine).
TEST_F(HidControllerTest, ScansWhileLentAreSeldomAndResumeAfterCheckIn) {
  ListingBus deaf(bus, 1, false);
  auto run = Plug(kRun);
  HidController controller(deaf, events, kVendor);
  ASSERT_TRUE(RunUntil([&] { return controller.Count() == 1; }, 3000));
  HidDevice* device = CheckOut(controller, 0);
  ASSERT_NE(device, nullptr);
  RunFor(100);
  auto other = Plug(kUpdate);
  const auto plugged = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunUntil([&] { return controller.Count() == 2; }, 5000));
  // Not found by a scan 250 ms later: the lent interval holds.
  EXPECT_GE(std::chrono::steady_clock::now() - plugged, std::chrono::milliseconds(1500));

  controller.CheckIn(device);
  bus.Unplug(other);
  ASSERT_TRUE(RunUntil([&] { return controller.Count() == 1; }, 1500))
      << "with nothing lent a scan is due within 250 ms";
}

}  // namespace
}  // namespace varnel::testing
