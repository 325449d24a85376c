// GLib first: Qt's `signals` macro breaks its headers.
#include <umockdev.h>

#include "tests/kernel/kernel_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "hid/hid_bus.h"

namespace varnel::testing {

namespace {

constexpr std::size_t kReportBytes = 64;   // data bytes of every report
// Reports a node keeps for its reader; new ones are dropped while it holds that many. hidraw
// keeps 64. A PTY's line discipline holds 4096 bytes, and what the bridge writes while it is
// nearly full waits in the tty layer where FIONREAD does not count it: a report written then
// could reach the reader in two parts, which hidraw never does. So the emulated queue stops at
// 48 reports and leaves the rest of the buffer as a margin.
constexpr std::size_t kQueueReports = 48;
constexpr int kPumpWaitMs = 20;           // each pump checks its stop flag this often
constexpr auto kScanInterval = std::chrono::milliseconds(2);

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

void PutLe(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Waits until fd is ready for `events` or kPumpWaitMs passed. Returns revents (0 on time-out).
short PollOnce(int fd, short events) {
  pollfd p{fd, events, 0};
  const int n = ::poll(&p, 1, kPumpWaitMs);
  return n > 0 ? p.revents : 0;
}

// Node numbers are never reused within the process, so a replug always gets a fresh node.
std::atomic<int> nextNodeNumber{0};

// The USB devices (and their interfaces) in the testbed: added once, kept for the process (the
// testbed refuses a second copy), and found again by a device that comes back on that socket,
// in this bridge or a later one.
std::mutex usbDevicesMutex;
std::set<std::string> usbDevicesInTestbed;

constexpr char kRootHub[] = "/devices/pci0000:00/0000:00:14.0/usb1";
constexpr char kRootHubInterface[] = "/devices/pci0000:00/0000:00:14.0/usb1/1-0:1.0";

// The root hub usb1 (added once for the process, before the first device on it) and its port
// that the USB device `usbName` ("1-N") is attached to, port N: made where it is not there yet
// (after its hub, before the device) and kept, as the hub keeps its ports while devices come and
// go. Returns the target of the device's `port` link, or empty where the device is to have
// none. Called with usbDevicesMutex held.
std::string RootHubPort(KernelTestbed& bed, const std::string& usbName,
                        HidrawBridge::Options::PortDevices form) {
  using PortDevices = HidrawBridge::Options::PortDevices;
  if (usbDevicesInTestbed.insert(kRootHub).second) {
    bed.AddFromString(std::string("P: ") + kRootHub +
                      "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=001\n"
                      "A: idVendor=1d6b\nA: idProduct=0002\nA: product=xHCI Host Controller\n"
                      "A: busnum=1\nA: devnum=1\n\n"
                      "P: " + kRootHubInterface +
                      "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n"
                      "A: bInterfaceClass=09\n");
  }
  const std::string number = usbName.substr(2);
  if (form == PortDevices::None || usbName.rfind("1-", 0) != 0 || number.empty() ||
      number.find_first_not_of("0123456789") != std::string::npos) {
    return {};
  }
  // A port device has no subsystem (umockdev would want one) and sends no uevent: a directory.
  const std::string portName = "usb1-port" + number;
  const std::filesystem::path port =
      std::filesystem::path(bed.Root()) / ("sys" + std::string(kRootHubInterface)) / portName;
  if (!std::filesystem::exists(port / "uevent")) {
    std::filesystem::create_directories(port);
    std::ofstream(port / "uevent") << "DEVTYPE=usb_port\n";
  }
  return form == PortDevices::Linked ? "../1-0:1.0/" + portName : std::string();
}

// Lets every user reach umockdev's sockets that answer the nodes' requests (AsNobody).
void OpenIoctlSocketsToAll() {
  const std::filesystem::path ioctl = std::filesystem::path(KernelTestbed::Get().Root()) / "ioctl";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(ioctl)) {
    if (entry.is_socket() && ::chmod(entry.path().c_str(), 0777) != 0) std::abort();
  }
}

// Whether the process acts as `nobody` with root saved (AsNobody).
bool ActingAsNobody() {
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  ::getresuid(&real, &effective, &saved);
  return real != 0 && saved == 0;
}

// Root for the testbed's files while it lives, when the process acts as `nobody` with root
// saved (AsNobody); nothing otherwise. The identity is the whole process's: one at a time.
class TestbedAccess {
 public:
  TestbedAccess() : lock_(mutex_) {
    uid_t real = 0;
    uid_t saved = 0;
    ::getresuid(&real, &restore_, &saved);
    regained_ = restore_ != 0 && saved == 0;
    if (regained_ && ::seteuid(0) != 0) std::abort();
  }
  ~TestbedAccess() {
    if (regained_ && ::seteuid(restore_) != 0) std::abort();
  }
  TestbedAccess(const TestbedAccess&) = delete;
  TestbedAccess& operator=(const TestbedAccess&) = delete;

 private:
  static inline std::mutex mutex_;
  std::lock_guard<std::mutex> lock_;
  uid_t restore_ = 0;
  bool regained_ = false;
};

}  // namespace

// ---- the testbed ----

struct KernelTestbed::Impl {
  UMockdevTestbed* testbed = nullptr;
  std::string root;
};

bool KernelTestbed::PreloadActive() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::strstr(preload, "libumockdev-preload") != nullptr;
}

KernelTestbed::KernelTestbed() : impl_(new Impl) {
  if (!PreloadActive()) {
    std::fprintf(stderr,
                 "kernel tests: not running under the umockdev preload; run them through "
                 "tests/kernel/umockdev-run (CTest does)\n");
    std::abort();
  }
  impl_->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  impl_->root = root;
  g_free(root);
}

namespace {
KernelTestbed* theTestbed = nullptr;  // made on first use, outlives every test
}  // namespace

KernelTestbed& KernelTestbed::Get() {
  static std::once_flag once;
  std::call_once(once, [] { theTestbed = new KernelTestbed(); });
  return *theTestbed;
}

void KernelTestbed::Shutdown() {
  if (theTestbed == nullptr) return;
  g_object_unref(theTestbed->impl_->testbed);
  delete theTestbed->impl_;
  delete theTestbed;
  theTestbed = nullptr;
}

const std::string& KernelTestbed::Root() const { return impl_->root; }

void KernelTestbed::AddFromString(const std::string& text) {
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(impl_->testbed, text.c_str(), &error)) {
    std::fprintf(stderr, "umockdev: %s\n", error != nullptr ? error->message : "add failed");
    std::abort();
  }
}

void KernelTestbed::LoadIoctl(const std::string& devicePath, const std::string& file) {
  GError* error = nullptr;
  if (!umockdev_testbed_load_ioctl(impl_->testbed, devicePath.c_str(), file.c_str(), &error)) {
    std::fprintf(stderr, "umockdev: %s\n", error != nullptr ? error->message : "ioctl failed");
    std::abort();
  }
}

void KernelTestbed::Uevent(const std::string& sysPath, const char* action) {
  umockdev_testbed_uevent(impl_->testbed, sysPath.c_str(), action);
}

void KernelTestbed::RemoveDevice(const std::string& sysPath) {
  umockdev_testbed_remove_device(impl_->testbed, sysPath.c_str());
}

void KernelTestbed::SetAttribute(const std::string& sysPath, const std::string& name,
                                 const std::string& value) {
  umockdev_testbed_set_attribute(impl_->testbed, sysPath.c_str(), name.c_str(), value.c_str());
}

std::vector<std::uint8_t> VendorReportDescriptor(int collections) {
  std::vector<std::uint8_t> d;
  for (int c = 0; c < collections; ++c) {
    const auto usage = static_cast<std::uint8_t>(1 + 3 * c);
    const std::uint8_t collection[] = {
        0x06, 0x00, 0xFF,                      // usage page (vendor 0xFF00)
        0x09, usage,                           // usage
        0xA1, 0x01,                            // collection (application)
        0x09, static_cast<std::uint8_t>(usage + 1),
        0x15, 0x00, 0x26, 0xFF, 0x00,          // logical 0 .. 255
        0x75, 0x08, 0x95, 0x40,                // 64 x 8 bits
        0x81, 0x02,                            // input
        0x09, static_cast<std::uint8_t>(usage + 2),
        0x75, 0x08, 0x95, 0x40,
        0x91, 0x02,                            // output
        0xC0};                                 // end collection
    for (const std::uint8_t b : collection) {
      d.push_back(b);
    }
  }
  return d;
}

// ---- one node ----

// What the pumps of one node saw, kept after the node has gone (AddedNodes).
struct HidrawBridge::Tally {
  std::atomic<bool> opened{false};
  std::atomic<std::uint64_t> reportsToDevice{0};
};

struct HidrawBridge::Node {
  std::string privatePath;  // the device on the private bus
  std::string ptyName;      // the PTY's own path (/dev/pts/N): the node's file
  std::string devicePath;   // /dev/hidrawN
  std::string hidSysPath;   // /sys/devices/.../0003:VVVV:PPPP.NNNN
  std::string nodeSysPath;  // .../hidraw/hidrawN
  int master = -1;
  std::unique_ptr<hid::HidHandle> handle;  // on the private bus
  std::string slaveName;  // a path of the node's own side of the PTY
  std::atomic<bool> stop{false};
  std::atomic<bool> clientOpen{false};  // a program has the node open (the toDevice pump sees)
  std::shared_ptr<Tally> tally = std::make_shared<Tally>();
  std::thread toDevice;
  std::thread toHost;

  // Whether a program has the node open (the master reports a hang-up while none has).
  bool ClientOpen() const {
    pollfd p{master, POLLOUT, 0};
    return ::poll(&p, 1, 0) >= 0 && (p.revents & POLLHUP) == 0;
  }

  // The bytes waiting in the node for its reader, or -1 while no program has opened the node
  // yet (toHost thread only). Looked at through a descriptor of the node's own side, opened once
  // a program has the node open (before, it would hide whether one has).
  int Queued() {
    if (look < 0) {
      if (!ClientOpen()) return -1;
      look = ::open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (look < 0) return -1;
    }
    int waiting = 0;
    return ::ioctl(look, FIONREAD, &waiting) == 0 ? waiting : -1;
  }
  int look = -1;
};

HidrawBridge::HidrawBridge() : HidrawBridge(Options{}) {}

HidrawBridge::HidrawBridge(Options options)
    : options_(std::move(options)), newNodeMode_(options_.nodeMode) {
  KernelTestbed::Get();
  thread_ = std::thread([this] { Run(); });
}

HidrawBridge::~HidrawBridge() {
  stop_ = true;
  thread_.join();
  std::vector<std::unique_ptr<Node>> nodes;
  {
    std::lock_guard lock(mutex_);
    nodes.swap(nodes_);
  }
  TestbedAccess access;
  for (auto& node : nodes) RemoveNode(*node);
}

std::vector<std::string> HidrawBridge::Nodes() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& node : nodes_) paths.push_back(node->devicePath);
  return paths;
}

bool HidrawBridge::WaitForNodes(std::size_t count, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Nodes().size() == count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return Nodes().size() == count;
}

void HidrawBridge::Run() {
  while (!stop_) {
    Sync();
    std::this_thread::sleep_for(kScanInterval);
  }
}

// Makes the nodes follow the private bus: new devices get nodes, departed ones lose theirs.
void HidrawBridge::Sync() {
  const std::vector<hid::HidDeviceInfo> listed = bus_.Enumerate();
  // Only this thread changes the list: the nodes can be read without the lock here, and a node
  // leaves the list once it is gone from the testbed.
  std::vector<Node*> gone;
  for (const auto& node : nodes_) {
    const bool present = std::any_of(listed.begin(), listed.end(), [&](const auto& info) {
      return info.path == node->privatePath;
    });
    if (!present) gone.push_back(node.get());
  }
  for (Node* node : gone) {
    TestbedAccess access;
    RemoveNode(*node);
    std::lock_guard lock(mutex_);
    std::erase_if(nodes_, [&](const auto& entry) { return entry.get() == node; });
  }
  for (const auto& info : listed) {
    bool known = false;
    for (const auto& node : nodes_) known = known || node->privatePath == info.path;
    if (!known) {
      TestbedAccess access;
      AddNode(info);
    }
  }
}

void HidrawBridge::AddNode(const hid::HidDeviceInfo& info) {
  KernelTestbed& bed = KernelTestbed::Get();
  auto node = std::make_unique<Node>();
  node->privatePath = info.path;
  int error = 0;
  node->handle = bus_.Open(info.path, &error);
  if (!node->handle) return;  // left again before it could be bridged: the next scan sees it

  const int n = nextNodeNumber++;
  char vidpid[32];
  std::snprintf(vidpid, sizeof vidpid, "%04X:%04X", info.vendorId, info.productId);
  char hidName[48];
  std::snprintf(hidName, sizeof hidName, "0003:%s.%04X", vidpid, static_cast<unsigned>(n + 1));
  const std::string usbPort = UsbPortFor(info.port);
  const std::string usbDevice = std::string(kRootHub) + "/" + usbPort;
  const std::string usbInterface = usbDevice + "/" + usbPort + ":1.0";
  const std::string hid = usbInterface + "/" + hidName;
  const std::string nodeName = "hidraw" + std::to_string(n);
  node->devicePath = "/dev/" + nodeName;
  node->hidSysPath = "/sys" + hid;
  node->nodeSysPath = "/sys" + hid + "/hidraw/" + nodeName;

  // The node's file: a raw PTY whose master stands for the device side.
  int slave = -1;
  if (::openpty(&node->master, &slave, nullptr, nullptr, nullptr) != 0) std::abort();
  // Raw, and a read or poll of the node's side waits until a whole report is there: the bridge
  // writes a report in one call, but the tty layer passes it on to the reader in pieces when the
  // machine is busy, and hidraw never hands out part of a report.
  termios raw{};
  ::tcgetattr(node->master, &raw);
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = kReportBytes;
  raw.c_cc[VTIME] = 0;
  ::tcsetattr(node->master, TCSANOW, &raw);
  const std::string slaveName = ::ttyname(slave);
  ::close(slave);
  ::fcntl(node->master, F_SETFL, ::fcntl(node->master, F_GETFL) | O_NONBLOCK);
  ::chmod(slaveName.c_str(), newNodeMode_.load());
  node->ptyName = slaveName;

  // hidapi asks the node for its descriptor and identity: answered from a recorded script,
  // attached before the node exists.
  const std::vector<std::uint8_t>& descriptor = options_.descriptor;
  std::vector<std::uint8_t> rdesc;
  PutLe(rdesc, static_cast<std::uint32_t>(descriptor.size()), 4);
  rdesc.insert(rdesc.end(), descriptor.begin(), descriptor.end());
  rdesc.resize(4 + 4096, 0);
  std::vector<std::uint8_t> size;
  PutLe(size, static_cast<std::uint32_t>(descriptor.size()), 4);
  std::vector<std::uint8_t> rawInfo;
  PutLe(rawInfo, 3, 4);  // BUS_USB
  PutLe(rawInfo, info.vendorId, 2);
  PutLe(rawInfo, info.productId, 2);
  const std::string ioctlFile = bed.Root() + "/" + nodeName + ".ioctl";
  {
    std::ofstream out(ioctlFile);
    out << "@DEV " << node->devicePath << "\n"
        << "HIDIOCGRDESCSIZE 0 " << Hex(size.data(), size.size()) << "\n"
        << "HIDIOCGRDESC 0 " << Hex(rdesc.data(), rdesc.size()) << "\n"
        << "HIDIOCGRAWINFO 0 " << Hex(rawInfo.data(), rawInfo.size()) << "\n";
  }
  bed.LoadIoctl(node->devicePath, ioctlFile);
  if (ActingAsNobody()) OpenIoctlSocketsToAll();

  const std::filesystem::path devDir = std::filesystem::path(bed.Root()) / "dev";
  std::filesystem::create_directories(devDir);
  std::filesystem::create_symlink(slaveName, devDir / nodeName);

  char ids[64];
  std::snprintf(ids, sizeof ids, "%04x", info.vendorId);
  const std::string vendorHex = ids;
  std::snprintf(ids, sizeof ids, "%04x", info.productId);
  const std::string productHex = ids;
  std::snprintf(ids, sizeof ids, "0003:%08X:%08X", info.vendorId, info.productId);
  const std::string hidId = ids;
  const std::string serial = "SIM" + std::to_string(n);
  bool socketKnown = false;
  std::string portLink;  // the USB device's `port` link, where it has one
  {
    std::lock_guard lock(usbDevicesMutex);
    socketKnown = !usbDevicesInTestbed.insert(usbDevice).second;
    if (!socketKnown) portLink = RootHubPort(bed, usbPort, options_.portDevices);
  }
  std::ostringstream text;
  if (socketKnown) {
    // The unit comes back on a socket the testbed has: the same USB device, its new identity.
    bed.SetAttribute("/sys" + usbDevice, "idVendor", vendorHex);
    bed.SetAttribute("/sys" + usbDevice, "idProduct", productHex);
  } else {
    // Parents first: each paragraph sends its "add" once complete.
    text << "P: " << usbDevice << "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
         << "E: BUSNUM=001\nE: DEVNUM=" << (n + 2) << "\n"
         << "A: idVendor=" << vendorHex << "\nA: idProduct=" << productHex << "\n"
         << "A: manufacturer=Varnel\nA: product=Varnel Audio DSP\nA: serial=" << serial << "\n"
         << "A: bcdDevice=0100\n";
    if (!portLink.empty()) text << "L: port=" << portLink << "\n";
    text << "\n"
         << "P: " << usbInterface << "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n"
         << "A: bInterfaceNumber=00\n\n";
  }
  text << "P: " << hid << "\nE: SUBSYSTEM=hid\nE: HID_ID=" << hidId << "\n"
       << "E: HID_NAME=Varnel Varnel Audio DSP\nE: HID_UNIQ=" << serial << "\n"
       << "H: report_descriptor=" << Hex(descriptor.data(), descriptor.size()) << "\n\n"
       << "P: " << hid << "/hidraw/" << nodeName << "\nE: SUBSYSTEM=hidraw\n"
       << "E: DEVNAME=" << node->devicePath << "\nE: MAJOR=240\nE: MINOR=" << n << "\n"
       << "A: dev=240:" << n << "\nL: device=../../../" << hidName << "\n";
  bed.AddFromString(text.str());

  Node* raw_node = node.get();
  // Reports the tool writes: 65 bytes each (report id 0, then the data), to the device.
  raw_node->toDevice = std::thread([this, raw_node] {
    std::vector<std::uint8_t> pending;
    std::uint8_t buf[512];
    while (!raw_node->stop) {
      const short ready = PollOnce(raw_node->master, POLLIN);
      raw_node->clientOpen = (ready & POLLHUP) == 0;
      if (raw_node->clientOpen) raw_node->tally->opened = true;
      if ((ready & POLLIN) == 0) {
        // No program has the node open (the master reads EIO, poll says HUP): wait.
        if (ready != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      const ssize_t got = ::read(raw_node->master, buf, sizeof buf);
      if (got <= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      pending.insert(pending.end(), buf, buf + got);
      while (pending.size() >= kReportBytes + 1) {
        raw_node->handle->Write(pending.data(), kReportBytes + 1);
        ++toDevices_;
        ++raw_node->tally->reportsToDevice;
        pending.erase(pending.begin(), pending.begin() + kReportBytes + 1);
      }
    }
  });
  // Reports of the device: the 64 data bytes, one whole report at a time, to the node as they
  // come, where they wait for the reader as in hidraw's queue of 64 reports (a full queue drops
  // new ones; a node that no program has opened yet keeps none).
  // Through the testbed's link: the preload sends /dev paths into the testbed.
  raw_node->slaveName = (devDir / nodeName).string();
  raw_node->toHost = std::thread([this, raw_node] {
    std::uint8_t report[kReportBytes + 1];
    while (!raw_node->stop) {
      int readError = 0;
      const int got = raw_node->handle->Read(report, sizeof report, kPumpWaitMs, &readError);
      if (got < 0) return;  // the device left the private bus: the scan removes the node
      if (got == 0) continue;
      const int queued = raw_node->Queued();
      if (queued < 0 ||
          static_cast<std::size_t>(queued) + kReportBytes > kQueueReports * kReportBytes) {
        continue;
      }
      std::size_t sent = 0;
      while (sent < kReportBytes && !raw_node->stop) {
        const ssize_t w = ::write(raw_node->master, report + 1 + sent, kReportBytes - sent);
        if (w > 0) {
          sent += static_cast<std::size_t>(w);
        } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
          break;
        } else {
          PollOnce(raw_node->master, POLLOUT);
        }
      }
      if (sent == kReportBytes) ++toHost_;
    }
  });
  NodeRecord record;
  record.devicePath = node->devicePath;
  record.usbDevice = usbPort;
  record.privatePort = info.port;
  record.productId = info.productId;
  std::lock_guard lock(mutex_);
  added_.emplace_back(std::move(record), node->tally);
  nodes_.push_back(std::move(node));
}

std::vector<HidrawBridge::NodeRecord> HidrawBridge::AddedNodes() const {
  std::lock_guard lock(mutex_);
  std::vector<NodeRecord> records;
  for (const auto& [record, tally] : added_) {
    records.push_back(record);
    records.back().opened = tally->opened.load();
    records.back().reportsToDevice = tally->reportsToDevice.load();
  }
  return records;
}

std::string HidrawBridge::UsbPortFor(const std::string& privatePort) {
  for (const auto& [port, name] : usbPorts_) {
    if (port == privatePort) return name;
  }
  const auto taken = [&](const std::string& name) {
    return std::any_of(usbPorts_.begin(), usbPorts_.end(),
                       [&](const auto& entry) { return entry.second == name; });
  };
  std::string name;
  if (privatePort.rfind("1-", 0) == 0 && privatePort.size() > 2 &&
      privatePort.find_first_not_of("0123456789.", 2) == std::string::npos) {
    name = privatePort;  // chosen by the test
  } else {
    for (int k = 1; name.empty() || taken(name); ++k) name = "1-" + std::to_string(k);
  }
  usbPorts_.emplace_back(privatePort, name);
  return name;
}

bool HidrawBridge::NodeOpenByAProgram(const std::string& devicePath) const {
  std::lock_guard lock(mutex_);
  for (const auto& node : nodes_) {
    if (node->devicePath == devicePath) return node->clientOpen;
  }
  return false;
}

bool HidrawBridge::SetNodeMode(const std::string& devicePath, mode_t mode) {
  std::string pty;
  {
    std::lock_guard lock(mutex_);
    for (const auto& node : nodes_) {
      if (node->devicePath == devicePath) pty = node->ptyName;
    }
  }
  if (pty.empty()) return false;
  // Acting as `nobody`: the node is root's, so root changes it.
  TestbedAccess access;
  return ::chmod(pty.c_str(), mode) == 0;
}

void HidrawBridge::RemoveNode(Node& node) {
  KernelTestbed& bed = KernelTestbed::Get();
  node.stop = true;
  if (node.toDevice.joinable()) node.toDevice.join();
  if (node.toHost.joinable()) node.toHost.join();
  // The hang-up first: the tool's read fails ("device disconnected"), as on a real unplug.
  if (node.master >= 0) ::close(node.master);
  node.master = -1;
  if (node.look >= 0) ::close(node.look);
  node.look = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(options_.removalDelayMs));
  bed.Uevent(node.nodeSysPath, "remove");
  bed.RemoveDevice(node.nodeSysPath);
  bed.RemoveDevice(node.hidSysPath);
  std::error_code ignored;
  std::filesystem::remove(std::filesystem::path(bed.Root()) / "dev" /
                              std::filesystem::path(node.devicePath).filename(),
                          ignored);
  node.handle.reset();
}

HidrawBridge::Options NodeTheUserMayNotOpen() {
  HidrawBridge::Options options;
  options.nodeMode = ::geteuid() == 0 ? 0600 : 0000;
  return options;
}

void AsNobody::Start() {
  if (::geteuid() != 0) return;
  const std::filesystem::path bed = KernelTestbed::Get().Root();
  ASSERT_EQ(::chmod(bed.c_str(), 0755), 0);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(bed / "ioctl")) {
    if (entry.is_socket()) {
      ASSERT_EQ(::chmod(entry.path().c_str(), 0777), 0);
    }
  }
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(::setresuid(kNobody, kNobody, 0), 0) << errno;
  switched_ = true;
}

AsNobody::~AsNobody() {
  if (switched_ && ::setresuid(0, 0, 0) != 0) std::abort();
}

}  // namespace varnel::testing
