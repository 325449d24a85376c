// An emulated kernel for the tests of the real HID backend: umockdev fakes sysfs, udev events
// and the /dev/hidrawN nodes for this process, and hidapi's hidraw backend and libudev run
// unchanged on top of it.
//
// HidrawBridge puts the devices of a private virtual bus (the simulated device lives there, as
// everywhere else) behind emulated hidraw nodes: each device listed on the private bus becomes
// a USB device with its HID interface and a new hidrawN node whose file is a raw PTY; the
// bridge forwards every 65-byte output report the tool writes to the node to the device, and
// every input report of the device to the node as 64 bytes, as hidraw gives unnumbered reports.
// A device that leaves the private bus hangs its node up (the tool's read fails as on a real
// unplug), then the node is removed with a udev "remove" event; one that comes back (under
// either identity) gets a new node with an "add" event, as the kernel does.
//
// Each device's port on the private bus is a USB socket: its node sits under the USB device
// /sys/devices/pci0000:00/0000:00:14.0/usb1/<name>, where <name> is the private port itself
// when it is a USB device name ("1-4", chosen with VirtualBus::Plug(device, "1-4")), and
// otherwise "1-N", N counting the ports the bridge has met. A device that resets keeps its
// private port, so its new node comes under the same USB device, as on a real socket.
//
// As the kernel does, the root hub (the USB device usb1 with its interface 1-0:1.0) has a port
// device for each of those sockets, which stays while devices come and go on it: "1-N" is
// attached to port N, the directory .../usb1/1-0:1.0/usb1-portN (no uevent, no subsystem, as a
// real port device), and the USB device has a `port` link to it (Options::portDevices). A name
// behind a hub ("1-1.2") is placed under usb1 all the same, without a port device.
//
// The process must run under the umockdev preload (tests/kernel/umockdev-run). Only one
// testbed exists per process; create it (KernelTestbed::Get) before anything opens a udev
// monitor.
#pragma once

// umockdev's GLib headers must come before any Qt header (Qt defines `signals`).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hid/virtual_bus.h"

namespace varnel::testing {

// The process's umockdev testbed. Aborts the test program with a message when the preload is
// missing (the suite must never pass by testing nothing).
class KernelTestbed {
 public:
  static KernelTestbed& Get();
  static bool PreloadActive();
  // Removes the testbed (its folder under /tmp) if one was made. At the end of the program.
  static void Shutdown();
  // The testbed's root ($UMOCKDEV_DIR).
  const std::string& Root() const;

  // For HidrawBridge (one thread at a time).
  void AddFromString(const std::string& text);
  void LoadIoctl(const std::string& devicePath, const std::string& file);
  void Uevent(const std::string& sysPath, const char* action);
  void RemoveDevice(const std::string& sysPath);
  void SetAttribute(const std::string& sysPath, const std::string& name, const std::string& value);

 private:
  KernelTestbed();
  struct Impl;
  Impl* impl_;  // lives as long as the process
};

// A HID report descriptor: one vendor-defined application collection with a 64-byte input and
// a 64-byte output report, unnumbered. `collections` > 1 repeats the collection under other
// usages (hidapi 0.13 then lists the node once per collection).
std::vector<std::uint8_t> VendorReportDescriptor(int collections = 1);

class HidrawBridge {
 public:
  struct Options {
    std::vector<std::uint8_t> descriptor = VendorReportDescriptor();
    // Between the hang-up of a leaving device's node and its removal from sysfs (the kernel
    // wakes readers before the node disappears).
    int removalDelayMs = 20;
    // Access mode of new nodes' files (root opens any of them: a test of permissions must not
    // run as root).
    mode_t nodeMode = 0666;
    // The hub port of each USB device the bridge makes: a port device and the device's `port`
    // link to it (Linked, as on a real machine); the port device without the link (Unlinked,
    // as the kernel has it for a moment after the device's nodes were made); neither (None, as
    // a kernel without port devices). The testbed keeps USB devices for the process, so this
    // applies to the sockets first met by this bridge.
    enum class PortDevices { Linked, Unlinked, None };
    PortDevices portDevices = PortDevices::Linked;
  };

  HidrawBridge();
  explicit HidrawBridge(Options options);
  // Removes every node it added (with "remove" events) and stops forwarding.
  ~HidrawBridge();
  HidrawBridge(const HidrawBridge&) = delete;
  HidrawBridge& operator=(const HidrawBridge&) = delete;

  // The private bus: plug simulated or bare virtual devices into it.
  hid::VirtualBus& Bus() { return bus_; }

  // The /dev/hidrawN paths of the nodes present now, in the order they were added.
  std::vector<std::string> Nodes() const;
  // Waits until `count` nodes are present (an added node is complete, a removed one gone from
  // the testbed). False on time-out.
  bool WaitForNodes(std::size_t count, int timeoutMs = 5000) const;
  // Whether a program has the node open now (seen by the bridge within about 20 ms).
  bool NodeOpenByAProgram(const std::string& devicePath) const;
  // Every node this bridge has added, in the order it added them, the ones gone since included:
  // where each sat and what went through it (a test follows a unit through its resets so).
  struct NodeRecord {
    std::string devicePath;   // /dev/hidrawN
    std::string usbDevice;    // the USB device it sat under ("1-4")
    std::string privatePort;  // its device's port on the private bus
    std::uint16_t productId = 0;
    bool opened = false;  // a program had it open at some moment the bridge looked (~20 ms)
    std::uint64_t reportsToDevice = 0;  // output reports forwarded from it to its device
  };
  std::vector<NodeRecord> AddedNodes() const;
  // Changes the access mode of a node's file (e.g. 0600 to 0666: udev granting access late).
  // From the test's own thread. As root acting as `nobody` (AsNobody), root is taken back for
  // the change alone. False when the node is unknown or the change failed.
  bool SetNodeMode(const std::string& devicePath, mode_t mode);
  // The access mode of the nodes added from now on (Options::nodeMode until then).
  void SetNewNodeMode(mode_t mode) { newNodeMode_ = mode; }
  // Output reports forwarded to the devices, and input reports forwarded to the nodes.
  std::uint64_t ReportsToDevices() const { return toDevices_.load(); }
  std::uint64_t ReportsToHost() const { return toHost_.load(); }

 private:
  struct Node;
  void Run();
  void Sync();
  void AddNode(const hid::HidDeviceInfo& info);
  void RemoveNode(Node& node);
  // The USB device name for a port of the private bus (bridge thread).
  std::string UsbPortFor(const std::string& privatePort);

  Options options_;
  hid::VirtualBus bus_;
  mutable std::mutex mutex_;  // nodes_ (the bridge thread changes it, readers copy)
  std::vector<std::unique_ptr<Node>> nodes_;
  struct Tally;
  // Every node added, its tally shared with the node while it lives (under mutex_).
  std::vector<std::pair<NodeRecord, std::shared_ptr<Tally>>> added_;
  std::vector<std::pair<std::string, std::string>> usbPorts_;  // private port, USB name
  std::atomic<mode_t> newNodeMode_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> toDevices_{0};
  std::atomic<std::uint64_t> toHost_{0};
  std::thread thread_;
};

// A node the test's user may not open. As root (who opens any node) the node is root's with mode
// 0600 and the test takes the identity of `nobody` with an AsNobody; otherwise the node is the
// user's own, with no access at all.
HidrawBridge::Options NodeTheUserMayNotOpen();

// As root, the identity of `nobody` from Start until this goes (root stays the saved user and is
// taken back at the end, and for a moment by the bridge whenever it changes the testbed: the
// whole process is root then); otherwise nothing changes. Start has fatal assertions: call it as
// ASSERT_NO_FATAL_FAILURE(asNobody.Start()).
class AsNobody {
 public:
  AsNobody() = default;
  ~AsNobody();
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;
  // Lets every user read the testbed and reach umockdev's sockets that answer the nodes'
  // requests, then becomes `nobody`.
  void Start();

 private:
  bool switched_ = false;
};

}  // namespace varnel::testing
