#include "hid/hidapi_bus.h"

#include <dirent.h>
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QObject>
#include <QSocketNotifier>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <algorithm>
#include <mutex>
#include <utility>

#include "hid/report_descriptor.h"

namespace varnel::hid {

namespace {

// hid_init, hid_open_path and hid_close touch hidapi's global state: they all
// run under this lock (handles may be closed on another thread than the one that opened them).
std::mutex& HidapiLock() {
  static std::mutex lock;
  return lock;
}

bool InitHidapi() {
  static const bool ok = [] {
    std::lock_guard lock(HidapiLock());
    return hid_init() == 0;
  }();
  return ok;
}

class HidapiHandle : public HidHandle {
 public:
  // `opened`: a moment before the node was opened. Its queue starts empty then.
  HidapiHandle(hid_device* device, std::string path, const ReportLengths& lengths,
               std::chrono::steady_clock::time_point opened)
      : device_(device),
        path_(std::move(path)),
        numbered_(lengths.numbered),
        reportBytes_(lengths.input),
        emptyAt_(opened) {}

  ~HidapiHandle() override {
    std::lock_guard lock(HidapiLock());
    hid_close(device_);
  }

  int Read(std::uint8_t* buf, std::size_t capacity, int timeoutMs, int* error) override {
    if (buf == nullptr || capacity < 2) {
      if (error != nullptr) *error = EINVAL;
      return -1;
    }
    // hidraw gives unnumbered reports without an id byte; ours always lead with one.
    std::uint8_t* const into = numbered_ ? buf : buf + 1;
    std::size_t room = numbered_ ? capacity : capacity - 1;
    // One report per read: hidraw gives no more, and a node that hands out a byte stream
    // must not run two reports together.
    if (reportBytes_ > 1) room = std::min<std::size_t>(room, numbered_ ? reportBytes_ : reportBytes_ - 1u);
    // hidraw keeps no arrival time. A report that was queued already when the read began came
    // no earlier than the last moment the queue was seen empty (or than the report before it):
    // that moment is its arrival, so a repeat that waited in the queue while the reader was
    // behind is never taken for one that came after a later request was written. A report the
    // read had to wait for came when the read returned.
    errno = 0;
    int n = hid_read_timeout(device_, into, room, 0);
    bool waited = false;
    if (n == 0) {
      emptyAt_ = std::chrono::steady_clock::now();
      waited = true;
      errno = 0;
      n = hid_read_timeout(device_, into, room, timeoutMs);
    }
    const int saved = errno;
    if (n == 0) {
      emptyAt_ = std::chrono::steady_clock::now();  // nothing came all along
      return 0;
    }
    if (n > 0) {
      arrival_ = waited ? std::chrono::steady_clock::now() : emptyAt_;
      emptyAt_ = arrival_;
      if (numbered_) return n;
      buf[0] = 0;
      return n + 1;
    }
    // A signal that interrupted the wait (one for another thread, or the one the C library sends
    // every thread as the program changes its identity) is no error: nothing was read. A report
    // that came meanwhile is read next, stamped no later than it came.
    if (saved == EINTR) return 0;
    if (error != nullptr) *error = ReadErrorCode(saved);
    return -1;
  }

  bool Write(const std::uint8_t* buf, std::size_t length) override {
    if (buf == nullptr || length == 0) return false;
    return hid_write(device_, buf, length) >= 0;
  }

  std::chrono::steady_clock::time_point LastReportArrival() const override { return arrival_; }

 private:
  // hidapi reports a vanished device through its error text (poll hang-up), not errno.
  int ReadErrorCode(int saved) const {
    const wchar_t* text = hid_error(device_);
    if (text != nullptr && std::wcsstr(text, L"disconnected") != nullptr) return ENODEV;
    struct stat node {};
    if (::stat(path_.c_str(), &node) != 0 && errno == ENOENT) return ENODEV;
    return saved != 0 ? saved : EIO;
  }

  hid_device* const device_;
  const std::string path_;
  const bool numbered_;
  const std::uint16_t reportBytes_;  // the longest input report, id byte included
  std::chrono::steady_clock::time_point arrival_{};  // read thread only
  // When the queue was last seen empty, or the last report came (read thread only).
  std::chrono::steady_clock::time_point emptyAt_{};
};

// A descriptor kept open for as long as a claim (Base HidClaim) or a port lock (HidPortLock)
// lives, closed as it goes: the kernel drops the lock on it with the descriptor, also when the
// program dies.
template <class Base>
class HeldDescriptor : public Base {
 public:
  explicit HeldDescriptor(int fd) : fd_(fd) {}
  ~HeldDescriptor() override { ::close(fd_); }
  HeldDescriptor(const HeldDescriptor&) = delete;
  HeldDescriptor& operator=(const HeldDescriptor&) = delete;

 private:
  const int fd_;
};

// The claim of a hidraw node: an exclusive flock on a descriptor of the node kept for the
// claim's lifetime. Every program that opens the node sees the same lock, whoever runs it.
using NodeClaim = HeldDescriptor<HidClaim>;

// Where a hidraw node is attached: the name of the USB device above it ("1-1.2"), which stays
// the same when the unit re-enumerates on that socket under another product id; a node with
// no USB device above it is known by its own path.
std::string PortOf(udev_device* node, const char* devNode) {
  udev_device* usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device");
  const char* name = usb != nullptr ? udev_device_get_sysname(usb) : nullptr;
  return name != nullptr && *name != '\0' ? std::string(name) : std::string(devNode);
}

// The lock of a USB port, in one of two forms, both a descriptor kept for the lock's lifetime:
// the kernel drops the lock with the descriptor, also when the program dies.
//
// - An exclusive flock on the sysfs directory of the hub port (a `usb_port` device). The hub
//   owns it, so it stays while the unit on it resets and re-enumerates: the unit's USB device
//   and its hidraw node go and come back under other names, the port's directory does not.
//   Every user can open a sysfs directory and every program on the machine sees the same one,
//   so no runtime directory (per user, or /run/lock for a service) has to be shared.
// - Where there is no hub port to lock (a node with no USB device above it, or a kernel without
//   port devices): an abstract Unix socket bound to a name made of the port's name
//   ("\0varnel-update/port/1-1.2"). Only one socket can hold a name; it needs no file either,
//   and the name is freed when the socket is closed.
//
// Both are advisory: they keep off the programs that take them. Any local user can take either
// one, so a user can keep another's program from a port (as with any lock that all users share);
// that is accepted. A program in another network namespace that mounts a sysfs of its own (a
// container) sees other directories and another abstract namespace: it does not meet this lock.
using DescriptorPortLock = HeldDescriptor<HidPortLock>;

// Resolves a path in sysfs to its real path; empty where it does not lead anywhere.
std::string RealPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  std::string result = resolved != nullptr ? resolved : "";
  std::free(resolved);
  return result;
}

// The real path of the sysfs directory of the hub port that the USB device `usbName` is (or was
// last) attached to, found by its name alone: "1-1.2" is on port 2 of hub 1-1 (1-1-port2, in the
// hub's interface 1-1:1.0), "1-4" on port 4 of root hub usb1 (usb1-port4, in 1-0:1.0). The hub
// and its ports stay while the device on the port comes and goes. Empty when there is none
// (not a USB device's name, no such hub, a kernel without port devices).
std::string HubPortDirectoryByName(const std::string& usbName) {
  const std::size_t dash = usbName.find('-');
  if (dash == 0 || dash == std::string::npos ||
      usbName.find_first_not_of("0123456789") != dash ||
      usbName.find_first_not_of("0123456789.", dash + 1) != std::string::npos) {
    return {};
  }
  const std::size_t dot = usbName.rfind('.');
  const std::size_t cut = dot != std::string::npos ? dot : dash;
  const std::string number = usbName.substr(cut + 1);
  const std::string hubName =
      dot != std::string::npos ? usbName.substr(0, dot) : "usb" + usbName.substr(0, dash);
  if (number.empty() || hubName.empty() || hubName.back() == '.' || hubName.back() == '-') {
    return {};
  }
  const std::string hubPath = RealPath("/sys/bus/usb/devices/" + hubName);
  if (hubPath.empty()) return {};
  const std::string portName = hubName + "-port" + number;
  std::string directory;
  DIR* hub = ::opendir(hubPath.c_str());
  if (hub == nullptr) return {};
  while (const dirent* entry = ::readdir(hub)) {
    if (std::strchr(entry->d_name, ':') == nullptr) continue;  // not one of the hub's interfaces
    directory = RealPath(hubPath + "/" + entry->d_name + "/" + portName);
    if (!directory.empty()) break;
  }
  ::closedir(hub);
  return directory;
}

// Where the lock of a device's port is.
struct PortLockPlace {
  int error = 0;          // ENOENT: neither the node nor a port to go by
  std::string directory;  // the hub port's directory; empty: none (the socket's form)
  std::string name;       // the port's name, as Enumerate lists it
};

PortLockPlace FindPortLockPlace(const HidDeviceInfo& info) {
  PortLockPlace place;
  // Through the node where it is there: by its name, as the kernel names it ("/dev/hidraw3":
  // hidraw3), and it must be that node.
  const std::string& nodePath = info.path;
  const std::size_t slash = nodePath.rfind('/');
  const std::string sysName = slash == std::string::npos ? nodePath : nodePath.substr(slash + 1);
  udev* context = sysName.rfind("hidraw", 0) == 0 ? udev_new() : nullptr;
  udev_device* node =
      context != nullptr
          ? udev_device_new_from_subsystem_sysname(context, "hidraw", sysName.c_str())
          : nullptr;
  const char* devNode = node != nullptr ? udev_device_get_devnode(node) : nullptr;
  const bool found = devNode != nullptr && nodePath == devNode;
  if (found) {
    place.name = PortOf(node, devNode);
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device");
    const char* usbPath = usb != nullptr ? udev_device_get_syspath(usb) : nullptr;
    if (usbPath != nullptr) {
      // The USB device's `port` link names its hub port. The kernel adds it only after the
      // device's drivers were bound and its nodes made: a node seen at once can come before
      // it, and then the port is found by the device's name.
      place.directory = RealPath(std::string(usbPath) + "/port");
      if (place.directory.empty()) place.directory = HubPortDirectoryByName(place.name);
    }
  }
  if (node != nullptr) udev_device_unref(node);
  if (context != nullptr) udev_unref(context);
  if (found) return place;
  // No node to go by (none given, or it has gone: a unit away for a reset): the port alone.
  if (info.port.empty()) {
    place.error = ENOENT;
    return place;
  }
  place.name = info.port;
  place.directory = HubPortDirectoryByName(info.port);
  return place;
}

// An exclusive flock on a descriptor of the directory: the descriptor, or -1 with *failure set
// (EWOULDBLOCK, which is EAGAIN on Linux, while another descriptor holds it).
int LockDirectory(const std::string& directory, int* failure) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *failure = errno;
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    *failure = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket bound to the port's abstract name: the descriptor, or -1 with *failure set
// (EWOULDBLOCK while another socket holds the name). The name is the bytes after the leading
// zero, with no terminating zero: every program must spell it the same.
int BindPortName(const std::string& port, int* failure) {
  static constexpr char kPrefix[] = "varnel-update/port/";
  const std::string name = kPrefix + port;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (port.empty() || 1 + name.size() > sizeof address.sun_path) {
    *failure = port.empty() ? EINVAL : ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] stays 0: abstract
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *failure = errno;
    return -1;
  }
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    *failure = errno == EADDRINUSE ? EWOULDBLOCK : errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct HidapiBus::Impl {
  std::uint16_t vendor = 0;
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  std::unique_ptr<QSocketNotifier> notifier;
  std::function<void()> listener;
  bool hotPlug = true;

  void StartMonitor() {
    context = udev_new();
    if (context == nullptr) return;
    monitor = udev_monitor_new_from_netlink(context, "udev");
    if (monitor == nullptr ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_enable_receiving(monitor) < 0) {
      StopMonitor();
      return;
    }
    const int fd = udev_monitor_get_fd(monitor);
    if (fd < 0) {
      StopMonitor();
      return;
    }
    notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, notifier.get(),
                     [this] { OnMonitorReadable(); });
  }

  void StopMonitor() {
    notifier.reset();
    if (monitor != nullptr) udev_monitor_unref(monitor);
    if (context != nullptr) udev_unref(context);
    monitor = nullptr;
    context = nullptr;
  }

  void OnMonitorReadable() {
    bool any = false;
    // The socket does not block: this drains what is there and returns.
    while (udev_device* device = udev_monitor_receive_device(monitor)) {
      any = true;
      udev_device_unref(device);
    }
    if (!any) return;
    const auto call = listener;  // the listener may replace itself
    if (call) call();
  }
};

HidapiBus::HidapiBus(std::uint16_t vendorId, HotPlug hotPlug) : impl_(std::make_unique<Impl>()) {
  impl_->vendor = vendorId;
  InitHidapi();
  if (hotPlug == HotPlug::Watch) impl_->StartMonitor();
}

HidapiBus::~HidapiBus() { impl_->StopMonitor(); }

bool HidapiBus::Watching() const { return impl_->notifier != nullptr; }

std::vector<HidDeviceInfo> HidapiBus::Enumerate() {
  // The hidraw nodes through libudev, not hid_enumerate: hidapi 0.13's scan took a null string
  // for an attribute of a node that went during the scan (a unit pulled out at that moment) and
  // crashed. Here a node whose attributes cannot be read is left out; each node is listed once,
  // with the identity of its HID device.
  std::vector<HidDeviceInfo> list;
  udev* context = udev_new();
  if (context == nullptr) return list;
  udev_enumerate* scan = udev_enumerate_new(context);
  if (scan != nullptr && udev_enumerate_add_match_subsystem(scan, "hidraw") >= 0 &&
      udev_enumerate_scan_devices(scan) >= 0) {
    udev_list_entry* entry = nullptr;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan)) {
      const char* sysPath = udev_list_entry_get_name(entry);
      udev_device* node = sysPath != nullptr ? udev_device_new_from_syspath(context, sysPath) : nullptr;
      if (node == nullptr) continue;
      const char* devNode = udev_device_get_devnode(node);
      udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr);
      const char* hidId = hid != nullptr ? udev_device_get_property_value(hid, "HID_ID") : nullptr;
      unsigned busType = 0;
      unsigned vendorId = 0;
      unsigned productId = 0;
      // HID_ID=0003:00000168:00000821 (bus, vendor, product)
      if (devNode != nullptr && hidId != nullptr &&
          std::sscanf(hidId, "%x:%x:%x", &busType, &vendorId, &productId) == 3 &&
          vendorId <= 0xFFFF && productId <= 0xFFFF &&
          (impl_->vendor == 0 || vendorId == impl_->vendor)) {
        list.push_back({devNode, static_cast<std::uint16_t>(vendorId),
                        static_cast<std::uint16_t>(productId), 65, 65, PortOf(node, devNode)});
      }
      udev_device_unref(node);
    }
  }
  if (scan != nullptr) udev_enumerate_unref(scan);
  udev_unref(context);
  for (auto& info : list) {
    const ReportLengths lengths = ReportLengthsForNode(info.path);
    info.outputReportLength = lengths.output;
    info.inputReportLength = lengths.input;
  }
  return list;
}

std::unique_ptr<HidHandle> HidapiBus::Open(const std::string& path, int* error) {
  int failure = 0;
  // Open the node ourselves first: hidapi does not say why an open failed, and hidapi 0.13
  // crashes when the path is not a hidraw node, so only a node that answers the hidraw
  // descriptor-size request is handed to it. A refused access is not waited for here: the
  // controller tries the device again at its next scans while udev grants access.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    struct stat node {};
    int descriptorSize = 0;
    const bool hidraw = ::fstat(fd, &node) == 0 && S_ISCHR(node.st_mode) &&
                        ::ioctl(fd, HIDIOCGRDESCSIZE, &descriptorSize) >= 0;
    ::close(fd);
    failure = hidraw ? 0 : ENOTTY;
  } else {
    failure = errno;
  }
  hid_device* device = nullptr;
  const auto opened = std::chrono::steady_clock::now();
  if (failure == 0) {
    if (!InitHidapi()) {
      failure = EIO;
    } else {
      std::lock_guard lock(HidapiLock());
      errno = 0;
      device = hid_open_path(path.c_str());
      if (device == nullptr) failure = errno != 0 ? errno : EIO;
    }
  }
  if (device == nullptr) {
    if (error != nullptr) *error = failure;
    return nullptr;
  }
  return std::make_unique<HidapiHandle>(device, path, ReportLengthsForNode(path), opened);
}

std::unique_ptr<HidClaim> HidapiBus::Claim(const HidDeviceInfo& info, int* error) {
  // A descriptor of its own (the controller's two handles belong to hidapi), opened as the
  // handles are: whoever may not drive the device cannot lock it either.
  const int fd = ::open(info.path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (error != nullptr) *error = errno;
    return nullptr;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int failure = errno;
    ::close(fd);
    if (error != nullptr) *error = failure == EWOULDBLOCK ? EBUSY : failure;
    return nullptr;
  }
  return std::make_unique<NodeClaim>(fd);
}

std::unique_ptr<HidPortLock> HidapiBus::LockPort(const HidDeviceInfo& info, int* error) {
  const PortLockPlace place = FindPortLockPlace(info);
  int failure = place.error;
  int fd = -1;
  if (failure == 0) {
    fd = place.directory.empty() ? BindPortName(place.name, &failure)
                                 : LockDirectory(place.directory, &failure);
  }
  if (fd < 0) {
    if (error != nullptr) *error = failure;
    return nullptr;
  }
  return std::make_unique<DescriptorPortLock>(fd);
}

std::string HidapiBus::PortLockPath(const HidDeviceInfo& info) {
  return FindPortLockPlace(info).directory;
}

void HidapiBus::SetChangeListener(std::function<void()> listener) {
  impl_->listener = std::move(listener);
}

}  // namespace varnel::hid
