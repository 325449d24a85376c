// The real backend (HidapiBus: hidapi's hidraw backend and a libudev monitor) and the HID
// controller on it, against devices on emulated hidraw nodes.
#include "tests/kernel/kernel_bridge.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hidapi/hidapi.h>

#include "hid/hid_controller.h"
#include "hid/hidapi_bus.h"
#include "tests/app/app_fixture.h"

namespace varnel::testing {
namespace {

constexpr std::uint16_t kVendor = 0x0168;
constexpr std::uint16_t kRun = 0x0821;
constexpr std::uint16_t kUpdater = 0x0904;

std::vector<std::uint8_t> Pattern(std::uint8_t first, std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

// A bare device on the bridge's private bus that records what it is sent.
struct BareDevice {
  BareDevice(HidrawBridge& bridge, std::uint16_t product)
      : device(std::make_shared<hid::VirtualDevice>(kVendor, product)) {
    device->SetWriteHandler([this](const std::uint8_t* r, std::size_t n) {
      std::lock_guard lock(mutex);
      written.emplace_back(r, r + n);
    });
    bridge.Bus().Plug(device);
  }
  std::vector<std::vector<std::uint8_t>> Written() {
    std::lock_guard lock(mutex);
    return written;
  }
  std::shared_ptr<hid::VirtualDevice> device;
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> written;
};

// Records the controller's events.
struct Events : hid::HidControllerEvents {
  void OnDeviceChange() override { ++changes; }
  bool OnEnumerate(hid::HidDevice*, int) override { return true; }
  void OnDeviceUnplug(hid::HidDevice* d) override { unplugged.push_back(d); }
  void OnDeviceData(hid::HidDevice* d, std::uint8_t id, const std::uint8_t* data,
                    std::uint16_t size, std::chrono::steady_clock::time_point arrival,
                    std::chrono::steady_clock::time_point latest) override {
    times.emplace_back(arrival, latest);
    std::vector<std::uint8_t> r{id};
    r.insert(r.end(), data, data + size);
    reports.emplace_back(d, r);
  }
  void OnDeviceDataError(hid::HidDevice*, std::uint32_t e) override { errors.push_back(e); }
  void OnSystemDeviceChange() override { ++systemChanges; }
  void OnDeviceOpenError(const hid::HidDeviceInfo&, int e) override { openErrors.push_back(e); }

  int changes = 0;
  int systemChanges = 0;
  std::vector<hid::HidDevice*> unplugged;
  std::vector<std::pair<hid::HidDevice*, std::vector<std::uint8_t>>> reports;
  std::vector<std::uint32_t> errors;
  std::vector<int> openErrors;
  // When each report reached the host: at the earliest and at the latest.
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
      times;
};

// Enumeration, opening, one report each way through hidapi, and the departure as the backend
// reports it.
TEST(HidapiKernel, EnumeratesOpensAndCarriesReportsBothWays) {
  HidrawBridge bridge;
  hid::HidapiBus bus;
  EXPECT_TRUE(bus.Watching());
  EXPECT_TRUE(bus.Enumerate().empty());

  BareDevice dev(bridge, kRun);
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::string node = bridge.Nodes().at(0);
  const std::vector<hid::HidDeviceInfo> listed = bus.Enumerate();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].path, node);
  EXPECT_EQ(listed[0].vendorId, kVendor);
  EXPECT_EQ(listed[0].productId, kRun);
  // Read from the node's descriptor in sysfs: 64 data bytes and the id byte, each way.
  EXPECT_EQ(listed[0].outputReportLength, 65);
  EXPECT_EQ(listed[0].inputReportLength, 65);

  int error = 0;
  auto reading = bus.Open(node, &error);
  ASSERT_NE(reading, nullptr) << error;
  auto writing = bus.Open(node, &error);
  ASSERT_NE(writing, nullptr) << error;

  std::vector<std::uint8_t> out{0};
  const auto payload = Pattern(0x10, 64);
  out.insert(out.end(), payload.begin(), payload.end());
  ASSERT_TRUE(writing->Write(out.data(), out.size()));
  ASSERT_TRUE(RunUntil([&] { return !dev.Written().empty(); }));
  EXPECT_EQ(dev.Written().at(0), out);

  const auto in = Pattern(0xA0, 64);
  dev.device->PushInput(in);
  std::uint8_t buf[128] = {};
  int n = 0;
  for (int i = 0; i < 40 && n == 0; ++i) n = reading->Read(buf, sizeof buf, 50, &error);
  ASSERT_EQ(n, 65);
  EXPECT_EQ(buf[0], 0);  // unnumbered: the id byte 0 leads, as in every backend
  EXPECT_EQ(std::vector<std::uint8_t>(buf + 1, buf + 65), in);

  // Unplugged: the read fails with the code of a departed device, and the node goes.
  bridge.Bus().Unplug(dev.device);
  n = 0;
  for (int i = 0; i < 40 && n == 0; ++i) n = reading->Read(buf, sizeof buf, 50, &error);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(error, ENODEV);
  ASSERT_TRUE(bridge.WaitForNodes(0));
  EXPECT_TRUE(bus.Enumerate().empty());
}

// A node caught half gone by a scan (its attributes already unreadable, as when a unit is pulled
// out during the scan) is left out of the list, and the rest of the scan goes on.
TEST(HidapiKernel, ScanLeavesOutANodeWhoseDeviceIsHalfGone) {
  HidrawBridge bridge;
  hid::HidapiBus bus;
  BareDevice going(bridge, kRun);
  ASSERT_TRUE(bridge.WaitForNodes(1));
  BareDevice staying(bridge, kUpdater);
  ASSERT_TRUE(bridge.WaitForNodes(2));
  ASSERT_EQ(bus.Enumerate().size(), 2u);
  // The run-mode node loses its attributes (its name among them).
  namespace fs = std::filesystem;
  const std::string name = fs::path(bridge.Nodes().at(0)).filename().string();
  bool removed = false;
  for (const auto& entry :
       fs::recursive_directory_iterator(fs::path(KernelTestbed::Get().Root()) / "sys" / "devices")) {
    if (entry.is_directory() && entry.path().filename() == name &&
        entry.path().parent_path().filename() == "hidraw") {
      removed = fs::remove(entry.path() / "uevent");
      break;
    }
  }
  ASSERT_TRUE(removed);
  const std::vector<hid::HidDeviceInfo> listed = bus.Enumerate();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].productId, kUpdater);
}

// hidraw keeps no arrival time: a report that was queued before a handle's first read is timed
// no earlier than the handle's opening and no later than it came; the controller hands it over
// with the moment its read took it as the latest.
TEST(HidapiKernel, ReportQueuedBeforeTheFirstReadIsTimedWithinItsBounds) {
  using Clock = std::chrono::steady_clock;
  HidrawBridge bridge;
  hid::HidapiBus bus;
  BareDevice dev(bridge, kRun);
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::string node = bridge.Nodes().at(0);
  const Clock::time_point beforeOpen = Clock::now();
  int error = 0;
  auto reading = bus.Open(node, &error);
  ASSERT_NE(reading, nullptr) << error;
  RunFor(50);
  const std::uint64_t forwarded = bridge.ReportsToHost();
  dev.device->PushInput(Pattern(0x21, 64));
  ASSERT_TRUE(RunUntil([&] { return bridge.ReportsToHost() == forwarded + 1; }));
  RunFor(50);  // in the node's queue before the first read begins
  std::uint8_t buf[128] = {};
  ASSERT_EQ(reading->Read(buf, sizeof buf, 500, &error), 65);
  const Clock::time_point afterRead = Clock::now();
  // Queued before the read (or, on a machine too busy to queue it in time, waited for): never
  // before the handle was opened, never after the read.
  EXPECT_GE(reading->LastReportArrival(), beforeOpen);
  EXPECT_LE(reading->LastReportArrival(), afterRead);

  Events events;
  hid::HidController controller(bus, events, kVendor);
  ASSERT_TRUE(RunUntil([&] { return events.changes == 1; }));
  hid::HidDevice* lent = nullptr;
  ASSERT_TRUE(controller.CheckOutByIndex(lent, 0));
  RunFor(50);
  const Clock::time_point pushed = Clock::now();
  dev.device->PushInput(Pattern(0x42, 64));
  ASSERT_TRUE(RunUntil([&] { return !events.reports.empty(); }));
  ASSERT_EQ(events.times.size(), 1u);
  EXPECT_LE(events.times[0].first, events.times[0].second);
  EXPECT_GE(events.times[0].second, pushed);
  controller.CheckIn(lent);
}

// The controller on the real backend: udev's add and remove events drive its scans, a lent
// device's reports reach the data event, and a replug under the other identity is a new device
// on a new node.
TEST(HidapiKernel, ControllerFollowsAddAndRemoveEvents) {
  HidrawBridge bridge;
  hid::HidapiBus bus;
  Events events;
  hid::HidController controller(bus, events, kVendor);
  ASSERT_TRUE(RunUntil([&] { return events.changes == 1; }));
  EXPECT_EQ(controller.Count(), 0);

  auto dev = std::make_unique<BareDevice>(bridge, kRun);
  ASSERT_TRUE(RunUntil([&] { return controller.Count() == 1; }));
  hid::HidDevice* lent = nullptr;
  ASSERT_TRUE(controller.CheckOutByIndex(lent, 0));
  EXPECT_EQ(lent->ProductID(), kRun);
  EXPECT_EQ(lent->GetCaps().OutputReportByteLength, 65);

  const auto in = Pattern(0x33, 64);
  dev->device->PushInput(in);
  ASSERT_TRUE(RunUntil([&] { return !events.reports.empty(); }));
  ASSERT_EQ(events.reports.size(), 1u);
  EXPECT_EQ(events.reports[0].first, lent);
  std::vector<std::uint8_t> expected{0};
  expected.insert(expected.end(), in.begin(), in.end());
  EXPECT_EQ(events.reports[0].second, expected);

  std::vector<std::uint8_t> out(65, 0x5A);
  out[0] = 0;
  std::uint32_t written = 0;
  ASSERT_TRUE(lent->WriteFile(out.data(), 65, &written));
  EXPECT_EQ(written, 65u);
  ASSERT_TRUE(RunUntil([&] { return dev->Written().size() == 1; }));
  EXPECT_EQ(dev->Written()[0], out);

  // The device leaves: one unplug event for the lent device, and no read error.
  const std::string firstPath = lent->Path();
  bridge.Bus().Unplug(dev->device);
  ASSERT_TRUE(RunUntil([&] { return !events.unplugged.empty(); }));
  EXPECT_EQ(events.unplugged, std::vector<hid::HidDevice*>{lent});
  RunFor(200);
  EXPECT_TRUE(events.errors.empty());
  controller.CheckIn(lent);
  EXPECT_EQ(controller.Count(), 0);

  // Back under the updater's identity: a new node.
  dev->device->SetIdentity(kVendor, kUpdater);
  bridge.Bus().Plug(dev->device);
  ASSERT_TRUE(RunUntil([&] { return controller.Count() == 1; }));
  ASSERT_TRUE(controller.CheckOutByIndex(lent, 0));
  EXPECT_EQ(lent->ProductID(), kUpdater);
  EXPECT_NE(lent->Path(), firstPath);
  controller.CheckIn(lent);
}

// A descriptor with two top-level collections: hidapi 0.13 lists the node twice. It is one
// device: listed once, lent once, and each report reaches the data event once.
TEST(HidapiKernel, NodeWithTwoCollectionsIsOneDevice) {
  HidrawBridge::Options options;
  options.descriptor = VendorReportDescriptor(2);
  HidrawBridge bridge(options);
  hid::HidapiBus bus;
  BareDevice dev(bridge, kRun);
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::string node = bridge.Nodes().at(0);

  // The condition itself, as hidapi shows it.
  int rawEntries = 0;
  hid_device_info* all = hid_enumerate(kVendor, 0);
  for (const hid_device_info* i = all; i != nullptr; i = i->next) {
    if (i->path != nullptr && node == i->path) ++rawEntries;
  }
  hid_free_enumeration(all);
  ASSERT_EQ(rawEntries, 2);

  ASSERT_EQ(bus.Enumerate().size(), 1u);
  Events events;
  hid::HidController controller(bus, events, kVendor);
  ASSERT_TRUE(RunUntil([&] { return events.changes == 1; }));
  ASSERT_EQ(controller.Count(), 1);
  hid::HidDevice* lent = nullptr;
  ASSERT_TRUE(controller.CheckOutByIndex(lent, 0));
  hid::HidDevice* second = nullptr;
  EXPECT_FALSE(controller.CheckOutByIndex(second, 1));

  dev.device->PushInput(Pattern(1, 64));
  ASSERT_TRUE(RunUntil([&] { return !events.reports.empty(); }));
  RunFor(300);
  EXPECT_EQ(events.reports.size(), 1u);
  controller.CheckIn(lent);
}

}  // namespace
}  // namespace varnel::testing
