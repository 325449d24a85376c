// The HID controller: keeps the list of present devices, lends each one to one holder at a time,
// reads a lent device's input reports on a thread of its own and reports everything through
// events that all run on the user-interface thread (the thread that created the controller,
// which must run a Qt event loop).
#pragma once

#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hid/hid_bus.h"

namespace varnel::hid {

struct HidCaps {
  std::uint16_t OutputReportByteLength = 0;  // report id included
  std::uint16_t InputReportByteLength = 0;   // report id included
};

class HidController;

// A device known to the controller. Valid from its enumeration until it has left the bus and
// has been checked in (or, if never lent, until the re-scan that found it gone).
class HidDevice {
 public:
  virtual ~HidDevice() = default;
  virtual std::uint16_t VendorID() const = 0;
  virtual std::uint16_t ProductID() const = 0;
  virtual const std::string& Path() const = 0;
  // Where the device is attached (HidDeviceInfo::port): a unit that comes back on the same
  // socket, under either identity, has the same port.
  virtual const std::string& Port() const = 0;
  virtual HidCaps GetCaps() const = 0;
  // Blocking write of one output report whose first byte is the report id. Only valid while
  // the device is lent; called from one thread at a time (the command channel's writer thread).
  virtual bool WriteFile(const std::uint8_t* buffer, std::uint32_t count,
                         std::uint32_t* written) = 0;
};

// Events of the controller, all delivered on the user-interface thread.
class HidControllerEvents {
 public:
  virtual ~HidControllerEvents() = default;
  // After a re-scan in which a device arrived or left, once after the first scan, and after
  // every scan that finds a device whose last check-out failed still listed and not lent (so
  // that the holder tries it again: access may have been granted, another program may have
  // let it go).
  virtual void OnDeviceChange() = 0;
  // From Enumerate(), once per present device in list order, lent or not. True continues.
  virtual bool OnEnumerate(HidDevice* device, int index) = 0;
  // For every device that left, during the re-scan, before OnDeviceChange.
  virtual void OnDeviceUnplug(HidDevice* device) = 0;
  // One input report of a lent device: report id (first byte), the bytes after it, and when it
  // reached the host (it may have waited in queues since): no earlier than `arrival` and no
  // later than `latest`. Where the handle keeps arrival times the two are the same; where it
  // does not (hidraw), a report that was queued when the read began came somewhere between the
  // last moment the queue was seen empty and the moment the read took it. The next report is
  // handed over only once this has returned; the read thread does not wait for that meanwhile:
  // it asks ReportsWantedFrom again and reads on (a report it reads meanwhile waits in the
  // thread for this call to return, and for the time ReportsWantedFrom gives then).
  virtual void OnDeviceData(HidDevice* device, std::uint8_t reportId, const std::uint8_t* data,
                            std::uint16_t size, std::chrono::steady_clock::time_point arrival,
                            std::chrono::steady_clock::time_point latest) = 0;
  // Asked on the device's read thread for each input report before it is handed over, with the
  // latest moment it can have reached the host (OnDeviceData's `latest`): false drops the report
  // there, and OnDeviceData never sees it (a report dropped this way costs no thread switch). It runs while the user-interface thread goes on, so it may only read what
  // is made to be read from another thread (atomics). Every report is kept by default.
  virtual bool KeepReport(HidDevice* device, std::chrono::steady_clock::time_point arrival) {
    (void)device;
    (void)arrival;
    return true;
  }
  // The same question with all the read thread knows of the report: it came between `arrival`
  // and `latest`, and its bytes (report id first). By default KeepReport with `latest`.
  virtual bool KeepTimedReport(HidDevice* device, std::chrono::steady_clock::time_point arrival,
                               std::chrono::steady_clock::time_point latest,
                               const std::uint8_t* report, std::size_t length) {
    (void)arrival;
    (void)report;
    (void)length;
    return KeepReport(device, latest);
  }
  // On the read thread, for each report KeepReport dropped (report id first, as read), with the
  // same care as KeepReport: for a record of what was dropped. Nothing by default.
  virtual void OnReportDropped(HidDevice* device, const std::uint8_t* report, std::size_t length,
                               std::chrono::steady_clock::time_point arrival) {
    (void)device;
    (void)report;
    (void)length;
    (void)arrival;
  }
  // Asked on the device's read thread before each read, with the same care as KeepReport: no
  // report that reaches the host before the returned time is wanted. Until then the thread
  // does not read (no wake-up for each report of a device that repeats its last one; a wait of
  // under 1 ms is not worth one, and the thread reads at once instead). Where the handle times
  // the reports it queues (the virtual bus) the thread waits for the first report that comes
  // from the wanted time on (or for a queue that has filled up, until that time), then reads
  // the queue in order with each report's arrival time. Where it cannot tell those times
  // (hidraw: a report read late gets the last moment the queue was seen empty) it pauses, at
  // most 30 ms at a time, and reads again from 2 ms before the wanted time, so that wanted
  // reports are timed as they come. An owner that makes the time earlier calls
  // HidController::ReportsWantedSooner(). By default every report is wanted at once.
  virtual std::chrono::steady_clock::time_point ReportsWantedFrom(HidDevice* device) {
    (void)device;
    return {};
  }
  // A read of a lent device failed with a system error code. The read thread pauses 100 ms
  // after each one. A read that fails because the device has left is not reported here: the
  // controller re-scans (a node goes a moment after its readers were woken) and reports the
  // departure through OnDeviceUnplug instead; only a device still listed 2 s later gets the
  // error (its reading then stops until check-in).
  virtual void OnDeviceDataError(HidDevice* device, std::uint32_t error) = 0;
  // Every system device change, whatever it concerns (the window's own device-change message).
  virtual void OnSystemDeviceChange() = 0;
  // A matching device exists but could not be checked out: EBUSY when another program holds
  // it (its claim), EACCES or EPERM when the user may not open it, another system error code
  // otherwise. Reported once per device path and error while the device stays listed, so the
  // window can tell the user. A refused access is reported only once it has lasted
  // kAccessGrace from the scan that first listed the device: udev grants access a moment after
  // the node appears, and the check-outs retried on later scans (OnDeviceChange) take the
  // device meanwhile.
  virtual void OnDeviceOpenError(const HidDeviceInfo& info, int error) { (void)info; (void)error; }
};

class HidController {
 public:
  // How long a refused access (EACCES, EPERM) may last, from the scan that first listed the
  // device, before it is reported.
  static constexpr std::chrono::milliseconds kAccessGrace{3000};

  // Schedules the first scan on the event loop (it runs once the loop runs) and starts listening
  // for bus changes; besides, it re-scans every 250 ms (every 2 s while a device is lent), so
  // that arrivals and departures are found where the bus sends no notices. A bus entry whose
  // path was listed before in the same scan is ignored: one device per path. Only devices of
  // `vendorFilter` are listed (0 lists all), and of those only the ones `deviceFilter` accepts
  // (all where it is empty): a device left out is never listed, lent, read or reported, as if it
  // were not on the bus. Several controllers may share a bus, each with its own filter.
  using DeviceFilter = std::function<bool(const HidDeviceInfo&)>;
  HidController(HidBus& bus, HidControllerEvents& events, std::uint16_t vendorFilter = 0,
                DeviceFilter deviceFilter = {});
  // Checks every lent device in (read threads stopped and joined) and stops listening.
  // Reports nothing through the events.
  ~HidController();

  HidController(const HidController&) = delete;
  HidController& operator=(const HidController&) = delete;

  // Runs OnEnumerate for each listed device, in list order, until it returns false.
  // Returns the number of devices visited.
  int Enumerate();
  // Lends the device at `index`: false (device = nullptr) if out of range, already lent, or it
  // cannot be claimed (HidBus::Claim) or opened; true with `device` set, claimed for as long as
  // it is lent, and its read thread started otherwise.
  bool CheckOutByIndex(HidDevice*& device, int index);
  // Stops and joins the read thread, closes the handles, releases a device that has left,
  // sets `device` to null. Safe to call from inside OnDeviceData of the same device.
  void CheckIn(HidDevice*& device);
  // Re-reads the bus now (normally driven by the bus's change listener).
  void Rescan();
  // The owner's ReportsWantedFrom has moved earlier: every read thread that pauses asks again
  // at once. User-interface thread.
  void ReportsWantedSooner();
  int Count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnel::hid
