// An in-process HID bus for tests and the demo: devices are plugged and unplugged by code, every
// written report goes to the device's handler, and the device pushes input reports that each
// open handle receives in a queue of its own (64 reports deep; further reports are dropped, as
// the kernel does).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hid/hid_bus.h"

namespace varnel::hid {

class VirtualBus;
class VirtualHandle;  // the bus's handle type, defined with the bus

class VirtualDevice : public std::enable_shared_from_this<VirtualDevice> {
 public:
  // Called for every output report written to the device: the report id first, then the data
  // bytes, exactly the length written. Runs on the writing thread; must not block for long.
  using WriteHandler = std::function<void(const std::uint8_t* report, std::size_t length)>;

  VirtualDevice(std::uint16_t vendorId, std::uint16_t productId,
                std::uint16_t outputReportLength = 65, std::uint16_t inputReportLength = 65);

  std::uint16_t VendorId() const;
  std::uint16_t ProductId() const;
  // Changes the identity; takes effect at the next Plug().
  void SetIdentity(std::uint16_t vendorId, std::uint16_t productId);
  void SetWriteHandler(WriteHandler handler);

  // Pushes one input report (data bytes only, without report id; padded or cut to the input
  // report length − 1) to every open handle. Any thread. Dropped when the device is unplugged.
  void PushInput(const std::uint8_t* data, std::size_t length);
  void PushInput(const std::vector<std::uint8_t>& data) { PushInput(data.data(), data.size()); }

  // Faults: the next `count` reads on open handles fail with `error`; writes fail while set.
  void InjectReadError(int error, int count = 1);
  void SetWritesFail(bool fail);

  bool Plugged() const;
  // A new path at every Plug(); not to be read while another thread plugs the device.
  const std::string& Path() const;
  // Where it is attached: given at Plug(), or kept from its last Plug(), or one the bus names
  // at its first Plug() ("virtual-N"). Empty before the first Plug().
  std::string Port() const;

 private:
  friend class VirtualBus;
  friend class VirtualHandle;
  struct State;
  std::shared_ptr<State> state_;
};

class VirtualBus : public HidBus {
 public:
  VirtualBus();
  ~VirtualBus() override;

  // Plug in / pull out a device. Any thread; the change listener runs later on the thread that
  // created the bus (the user-interface thread). Unplugging makes open handles' reads and
  // writes fail (ENODEV) at once; the device leaves the list then, or after the departure
  // delay. `port`: where the device is plugged in; empty keeps the port it had (a unit that
  // resets and comes back stays on its socket), and a device plugged for the first time
  // without one gets a port of its own.
  void Plug(const std::shared_ptr<VirtualDevice>& device, const std::string& port = {});
  void Unplug(const std::shared_ptr<VirtualDevice>& device);

  std::vector<HidDeviceInfo> Enumerate() override;
  std::unique_ptr<HidHandle> Open(const std::string& path, int* error) override;
  // One claim per device at a time, within this process: a second one fails with EBUSY until
  // the first is released (the device leaving ends no claim). Refused with the open error
  // while one is set.
  std::unique_ptr<HidClaim> Claim(const HidDeviceInfo& info, int* error) override;
  // One lock per port of this bus at a time (info.port, or the path for a device listed with no
  // port): a second one fails with EWOULDBLOCK until the first is released. The port is all
  // that counts: a device that leaves and comes back on it (under another path or identity)
  // finds it still locked, and the device need not be plugged in. A lock may outlive the bus;
  // its release does nothing then. ENOENT for an info with neither port nor path.
  std::unique_ptr<HidPortLock> LockPort(const HidDeviceInfo& info, int* error) override;

  // Opens refused with this error while non-zero (to test permission problems).
  void SetOpenError(int error);
  // How long an unplugged device stays listed after its handles failed (0, the default: it
  // leaves the list at once). A real hidraw node wakes its readers with the failure a moment
  // before it disappears from sysfs, and a scan in between still lists it; opening it then
  // fails with ENODEV. The removal is timed on the thread that created the bus.
  void SetDepartureDelay(std::chrono::milliseconds delay);

 protected:
  void SetChangeListener(std::function<void()> listener) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace varnel::hid
