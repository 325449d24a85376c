// The bus backend behind the HID controller: enumeration, opening, reading and writing of
// HID devices, and a notification when the set of devices may have changed. Two backends exist:
// hidapi + udev for real devices (hidapi_bus.h) and an in-process virtual bus (virtual_bus.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnel::hid {

struct HidDeviceInfo {
  std::string path;                  // unique on the bus while the device stays plugged in
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t outputReportLength = 65;  // bytes, report id included
  std::uint16_t inputReportLength = 65;   // bytes, report id included
  // Where the device is attached: the same for a unit that leaves and comes back on the same
  // socket (also under another identity, as after a reset into its updater), different for a
  // unit on another socket. On hidraw the USB device's name in sysfs ("1-1.2": bus 1, root port
  // 1, hub port 2); where a node has no USB device above it, its path.
  std::string port;
};

// One open connection to a device. The controller opens two per lent device: one used only by
// its read thread, one used only by the writer (a handle is never used by two threads at once).
class HidHandle {
 public:
  virtual ~HidHandle() = default;
  // Reads one input report into buf, report id first (0 for devices without numbered reports),
  // then the data bytes. Returns the number of bytes stored (> 0), 0 on time-out, -1 on error
  // (then *error holds a system error code, errno-style). Blocks at most timeoutMs.
  virtual int Read(std::uint8_t* buf, std::size_t capacity, int timeoutMs, int* error) = 0;
  // When the report that the last successful Read() returned reached the host: the moment it
  // entered this handle's queue where the backend sees that; otherwise the moment Read() took
  // it if the read had to wait for it, and for a report that was queued already, the last
  // moment the queue was seen empty or the previous report came (never later than it came).
  virtual std::chrono::steady_clock::time_point LastReportArrival() const = 0;
  // True when LastReportArrival is always the moment the report entered the queue, however late
  // it is read; false when a late read gives an earlier time (the last moment the queue was seen
  // empty), so a reader that must time reports has to be reading when they come.
  virtual bool KeepsArrivalTimes() const { return false; }
  // Where the handle keeps arrival times: waits until a report that reaches the host at or
  // after `from` is queued, until a read would not wait for one (a read error, the device's
  // departure, CancelReads()), or until `until`; a queue that fills up meanwhile ends the wait
  // at `from` (what came after it would be turned away). Returns true when a read can go on at
  // once, false on `until` or InterruptWait(). The reports queued before `from` stay queued.
  // Where the handle cannot wait so, returns false at once and the caller keeps its own time.
  virtual bool AwaitReportFrom(std::chrono::steady_clock::time_point from,
                               std::chrono::steady_clock::time_point until) {
    (void)from;
    (void)until;
    return false;
  }
  // Any thread: an AwaitReportFrom() waiting now, or the next one, returns false at once.
  virtual void InterruptWait() {}
  // Any thread: a Read() waiting now, and every later one, returns 0 at once, where the backend
  // can end a waiting read; where it cannot (hidraw through hidapi) this does nothing and the
  // read runs to its time-out.
  virtual void CancelReads() {}
  // Writes one output report: buf[0] is the report id. Blocks until written. True on success.
  virtual bool Write(const std::uint8_t* buf, std::size_t length) = 0;
};

// A device claimed for one holder: while it lives, another claim of the same device (by this
// program or another one that claims the same way) fails with EBUSY. Releasing it (destroying
// it) ends the claim.
class HidClaim {
 public:
  virtual ~HidClaim() = default;
};

// A lock of the USB port a device is attached to, for one holder: while it lives, another lock
// of the same port (by this program or another one that locks the same way) fails. It outlasts
// the device's nodes: a unit that resets on its port keeps it locked. Releasing it (destroying
// it) ends it; so does the end of the program.
class HidPortLock {
 public:
  virtual ~HidPortLock() = default;
};

class HidBus {
 public:
  virtual ~HidBus() = default;
  // The devices present now. Called on the user-interface thread.
  virtual std::vector<HidDeviceInfo> Enumerate() = 0;
  // Opens a device by path. Null on failure, with *error set (errno-style: EACCES when the user
  // lacks permission, ENOENT when the device has gone). Called on the user-interface thread.
  virtual std::unique_ptr<HidHandle> Open(const std::string& path, int* error) = 0;
  // Claims a device for one holder before it is opened: null with *error set when it cannot be
  // (EBUSY: another holder has it; EACCES, ENOENT as for Open). Non-blocking. Called on the
  // user-interface thread. By default every claim succeeds (a bus with no claims).
  virtual std::unique_ptr<HidClaim> Claim(const HidDeviceInfo& info, int* error) {
    (void)info;
    (void)error;
    return std::make_unique<HidClaim>();
  }
  // Locks the USB port of the device `info` describes, for as long as the lock lives: found
  // through the device where it is present, otherwise by info.port alone (the port stays while
  // its unit is away for a reset). Null with *error set when it cannot be had: EWOULDBLOCK when
  // another holder has that port locked, ENOENT when there is nothing to find it by, another
  // system error otherwise.
  // Non-blocking. Called on the user-interface thread. By default every lock succeeds (a bus
  // with no ports to share).
  virtual std::unique_ptr<HidPortLock> LockPort(const HidDeviceInfo& info, int* error) {
    (void)info;
    (void)error;
    return std::make_unique<HidPortLock>();
  }

  // Listeners run on the user-interface thread whenever the system reports that devices may
  // have arrived or left, in the order they were added; any number of them (one per HID
  // controller on the bus). A listener may add and remove listeners, itself included.
  using ListenerId = std::uint64_t;
  ListenerId AddChangeListener(std::function<void()> listener);
  void RemoveChangeListener(ListenerId id);

 protected:
  // The backend's one hook: it calls `listener` (on the user-interface thread) for each change
  // the system reports; an empty function removes it. The bus sets it while it has listeners.
  virtual void SetChangeListener(std::function<void()> listener) = 0;

 private:
  void NotifyListeners();
  std::vector<std::pair<ListenerId, std::function<void()>>> listeners_;
  ListenerId nextListener_ = 1;
};

// Text of a system error code, as shown to the user ("READ ERROR: " + text).
std::string SystemErrorText(int error);

}  // namespace varnel::hid
