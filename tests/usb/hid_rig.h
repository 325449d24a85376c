// The whole road of a request on an in-process bus: a window-like owner that holds one lent
// device and one command channel, as the main window does, over the HID controller and a
// virtual device that answers every framed request at once. Used by the tests and the benchmark.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "hid/hid_controller.h"
#include "hid/virtual_bus.h"
#include "protocol/lcmd.h"
#include "tests/usb/fake_owner.h"
#include "usb/lusb_proc.h"
#include "usb/output_report.h"

namespace varnel::testing {

inline constexpr std::uint16_t kRigVendor = 0x0168;
inline constexpr std::uint16_t kRigRunProduct = 0x0821;

// A device in run mode: each framed request written to it is answered with a framed reply of
// the same command code, pushed from the writing thread as the next input report.
inline std::shared_ptr<hid::VirtualDevice> MakeAnsweringDevice() {
  auto device = std::make_shared<hid::VirtualDevice>(kRigVendor, kRigRunProduct, 65, 65);
  std::weak_ptr<hid::VirtualDevice> weak = device;
  device->SetWriteHandler([weak](const std::uint8_t* report, std::size_t length) {
    const auto self = weak.lock();
    if (!self || length < 1) return;
    const BSTM packet(report + 1, report + length);  // without the report id
    if (packet.size() < 6 || packet[0] != kDle || packet[1] != kStx) return;
    self->PushInput(Reply(packet[5]));
  });
  return device;
}

class HidRig : public hid::HidControllerEvents, public usb::LUsbOwner {
 public:
  explicit HidRig(hid::VirtualBus& bus) : controller(bus, *this, kRigVendor) {}
  ~HidRig() override {
    Disconnect();
    controller.CheckIn(device);
  }

  // Opens a channel on the held device (as the window's flows do).
  bool OpenChannel() {
    Disconnect();
    if (device == nullptr) return false;
    channel = std::make_unique<usb::LUsbProc>(this);
    if (!channel->Start()) return false;
    channel->SetWaitTimeout(5000);
    channel->SetKeepAliveOff(true);
    return true;
  }
  // Stops and destroys the channel (the window's Disconnect).
  void Disconnect() { channel.reset(); }

  // ---- controller events (user-interface thread) ----
  void OnDeviceChange() override {
    if (device == nullptr) controller.Enumerate();
  }
  bool OnEnumerate(hid::HidDevice* candidate, int index) override {
    (void)candidate;
    hid::HidDevice* lent = nullptr;
    if (device == nullptr && controller.CheckOutByIndex(lent, index)) device = lent;
    return device == nullptr;
  }
  void OnDeviceUnplug(hid::HidDevice* gone) override {
    if (gone != device) return;
    Disconnect();  // the writer thread is joined before the device goes back
    controller.CheckIn(device);
  }
  void OnDeviceData(hid::HidDevice*, std::uint8_t, const std::uint8_t* data, std::uint16_t size,
                    std::chrono::steady_clock::time_point,
                    std::chrono::steady_clock::time_point) override {
    if (!channel) return;
    std::size_t n = usb::kRawPacketSize;
    if (size >= 5 && data[0] == 0x10 && data[1] == 0x02 && data[2] == 0x01 && data[3] == 0x00) {
      n = data[4] + std::size_t{8};
    }
    n = std::min<std::size_t>(n, size);  // never past the report
    channel->Receive(data, static_cast<std::int32_t>(n));
  }
  void OnDeviceDataError(hid::HidDevice*, std::uint32_t) override { ++readErrors; }
  void OnSystemDeviceChange() override {}

  // ---- channel owner ----
  // Writer thread; the device stays lent while a channel runs (Disconnect comes first).
  void WriteReport(const std::uint8_t* data, std::int32_t length) override {
    const hid::HidCaps caps = device->GetCaps();
    const BSTM report =
        usb::BuildOutputReport(data, static_cast<std::size_t>(length), caps.OutputReportByteLength);
    std::uint32_t written = 0;
    device->WriteFile(report.data(), static_cast<std::uint32_t>(report.size()), &written);
    writes.fetch_add(1);
  }
  void OnUsbPacket(const BSTM& packet, std::uint32_t elapsedMs) override {
    ++packets;
    if (onPacket) onPacket(packet, elapsedMs);
  }
  void OnUsbNotify(std::int32_t code, std::int32_t) override {
    if (code == usb::kNotifyStopTimeout) ++stopTimeouts;
  }

  hid::HidController controller;
  hid::HidDevice* device = nullptr;
  std::unique_ptr<usb::LUsbProc> channel;
  std::function<void(const BSTM&, std::uint32_t)> onPacket;
  std::atomic<int> writes{0};
  int packets = 0;
  int readErrors = 0;
  int stopTimeouts = 0;
};

}  // namespace varnel::testing
