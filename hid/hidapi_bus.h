// The bus of real devices: hidapi (hidraw backend) for enumeration and I/O, a libudev monitor
// for hot-plug notices. Create it on the user-interface thread (it needs the Qt event loop).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hid/hid_bus.h"

namespace varnel::hid {

class HidapiBus : public HidBus {
 public:
  // Whether to set up the udev monitor. Without it (or where the system sends no udev events:
  // a container, a sandbox) no change notices come, and the controller's periodic scans find
  // arrivals and departures.
  enum class HotPlug { Watch, Off };
  // Lists only devices of `vendorId` (0 lists all).
  explicit HidapiBus(std::uint16_t vendorId = 0x0168, HotPlug hotPlug = HotPlug::Watch);
  ~HidapiBus() override;

  HidapiBus(const HidapiBus&) = delete;
  HidapiBus& operator=(const HidapiBus&) = delete;

  std::vector<HidDeviceInfo> Enumerate() override;
  // Lists each hidraw node once, however many top-level collections its descriptor has, with
  // the name of the USB device above it as its port ("1-1.2").
  // Opens the hidraw node. EACCES right after the node appeared (udev still granting access)
  // is not waited for: the controller tries again at its next scans.
  std::unique_ptr<HidHandle> Open(const std::string& path, int* error) override;
  // An exclusive, non-blocking flock on the hidraw node, held on a descriptor of its own until
  // the claim goes: another program (or another claim in this one) that claims the same node
  // gets EBUSY. Every instance of this tool claims before it opens a node.
  std::unique_ptr<HidClaim> Claim(const HidDeviceInfo& info, int* error) override;
  // An exclusive, non-blocking flock on the sysfs directory of the USB hub port the device is
  // attached to (PortLockPath), held on a descriptor of its own until the lock goes. The hub
  // owns that directory, so it stays while the unit resets and re-enumerates on the port (new
  // USB device, new node, other product id); every program and user that locks the same way
  // meets the same lock, no runtime directory is needed, and the kernel drops it with the
  // descriptor when the program ends. The port is found through the node (info.path) where it
  // is there, otherwise by info.port alone (a unit away for a reset: its hub port stays). Where
  // there is no USB hub port (a node with no USB device above it, a kernel without port
  // devices) the lock is an abstract Unix socket named after the port instead. ENOENT when
  // neither the node nor a port is there to go by, EWOULDBLOCK when the port is locked already
  // (also by this program), another system error when the directory cannot be opened or the
  // name bound.
  std::unique_ptr<HidPortLock> LockPort(const HidDeviceInfo& info, int* error) override;
  // The directory LockPort locks for `info`, as a real path in sysfs
  // ("/sys/devices/pci0000:00/0000:00:14.0/usb1/1-0:1.0/usb1-port2"); another program can take
  // the same lock with `flock -n <path> <command>`. Empty where LockPort would use its other
  // form, or has nothing to go by.
  static std::string PortLockPath(const HidDeviceInfo& info);

  // False when the udev monitor could not be set up: scans work, but no hot-plug notices come.
  bool Watching() const;

 protected:
  void SetChangeListener(std::function<void()> listener) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::hid
