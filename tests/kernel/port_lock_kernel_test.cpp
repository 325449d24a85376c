// The lock of a unit's USB port on the real backend (HidapiBus), on the emulated kernel: found
// through the unit's hidraw node, held while the unit resets into its updater on that port (a
// new node under the same port), independent of other ports, and met by other programs (flock(1)
// on the port's directory; the abstract socket's name where the kernel has no port devices),
// also by and against a user without privileges. As root, one test takes the identity of
// `nobody` for a while: a program of its own.
#include "tests/kernel/kernel_bridge.h"

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <QProcess>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "hid/hidapi_bus.h"

namespace varnel::testing {
namespace {

using PortDevices = HidrawBridge::Options::PortDevices;

constexpr std::uint16_t kVendor = 0x0168;
constexpr std::uint16_t kRun = 0x0821;
constexpr std::uint16_t kUpdater = 0x0904;

// The testbed keeps a USB device for the process with the form of hub port it was first made
// with: each form has sockets of its own.
struct Form {
  const char* what;
  PortDevices portDevices;
  const char* portA;  // "1-N": root hub port N
  const char* portB;
  bool directory;  // the lock is the flock of the port's directory (otherwise the socket)
};
constexpr Form kForms[] = {
    {"port devices with the device's link", PortDevices::Linked, "1-4", "1-5", true},
    {"port devices, the link not made yet", PortDevices::Unlinked, "1-6", "1-7", true},
    {"a kernel without port devices", PortDevices::None, "1-8", "1-9", false},
};

HidrawBridge::Options WithPorts(PortDevices portDevices) {
  HidrawBridge::Options options;
  options.portDevices = portDevices;
  return options;
}

// Where a root hub port's lock lives on the emulated kernel, as on a real machine.
std::string RootHubPortDirectory(const std::string& usbName) {
  return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-0:1.0/usb1-port" + usbName.substr(2);
}

hid::HidDeviceInfo ListedOn(hid::HidapiBus& bus, const std::string& port) {
  for (const auto& info : bus.Enumerate()) {
    if (info.port == port) return info;
  }
  return {};
}

// Whether another program takes the port's lock now (and lets it go at once): util-linux's
// flock(1) on the port's directory, which is how a script on the station would take it.
bool AnotherProgramLocksDirectory(const std::string& directory) {
  const int code = QProcess::execute(QStringLiteral("flock"),
                                     {QStringLiteral("-n"), QString::fromStdString(directory),
                                      QStringLiteral("true")});
  EXPECT_TRUE(code == 0 || code == 1) << "flock(1) did not run: " << code;
  return code == 0;
}

// The same for the socket's form: a child process binds the port's abstract name, as every
// program that locks the same way spells it.
bool AnotherProcessBindsName(const std::string& port) {
  const std::string name = "varnel-update/port/" + port;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const pid_t child = ::fork();
  if (child == 0) {
    // Only system calls in the child: the parent has threads (and the preload its locks).
    const long fd = ::syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0);
    const long bound = fd >= 0 ? ::syscall(SYS_bind, fd, &address, length) : -1;
    ::syscall(SYS_exit_group, bound == 0 ? 0 : 1);
  }
  EXPECT_GT(child, 0) << errno;
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool AnotherProgramLocks(const Form& form, const hid::HidDeviceInfo& info) {
  return form.directory ? AnotherProgramLocksDirectory(hid::HidapiBus::PortLockPath(info))
                        : AnotherProcessBindsName(info.port);
}

// The lock of a unit's port, found through its node: a second lock of it in this program fails
// with EWOULDBLOCK, and so does another program's, also while the unit is away for its reset
// (found by the port's name) and after it came back as its updater (a new node under the same
// port); a unit on another port locks on its own; once released, others take it, and so does
// a lock by the port's name. For each form of hub port the kernel may have.
TEST(PortLockKernel, HeldAcrossTheUnitsResetAgainstThisAndOtherPrograms) {
  for (const Form& form : kForms) {
    SCOPED_TRACE(form.what);
    HidrawBridge bridge(WithPorts(form.portDevices));
    hid::HidapiBus bus(kVendor, hid::HidapiBus::HotPlug::Off);
    auto unitA = std::make_shared<hid::VirtualDevice>(kVendor, kRun);
    auto unitB = std::make_shared<hid::VirtualDevice>(kVendor, kRun);
    bridge.Bus().Plug(unitA, form.portA);
    bridge.Bus().Plug(unitB, form.portB);
    ASSERT_TRUE(bridge.WaitForNodes(2));
    const hid::HidDeviceInfo a = ListedOn(bus, form.portA);
    const hid::HidDeviceInfo b = ListedOn(bus, form.portB);
    ASSERT_FALSE(a.path.empty());
    ASSERT_FALSE(b.path.empty());
    // The bridge made the USB device as the kernel does: with its `port` link where it has one.
    char link[256] = {};
    const std::string linkPath =
        "/sys/devices/pci0000:00/0000:00:14.0/usb1/" + std::string(form.portA) + "/port";
    const ssize_t linkLength = ::readlink(linkPath.c_str(), link, sizeof link - 1);
    EXPECT_EQ(linkLength > 0 ? std::string(link) : std::string(),
              form.portDevices == PortDevices::Linked
                  ? "../1-0:1.0/usb1-port" + std::string(form.portA).substr(2)
                  : "");
    const std::string directoryA = hid::HidapiBus::PortLockPath(a);
    EXPECT_EQ(directoryA, form.directory ? RootHubPortDirectory(form.portA) : "");
    EXPECT_EQ(hid::HidapiBus::PortLockPath(b),
              form.directory ? RootHubPortDirectory(form.portB) : "");

    EXPECT_TRUE(AnotherProgramLocks(form, a)) << "free before anyone locks it";
    int error = 0;
    auto lockA = bus.LockPort(a, &error);
    ASSERT_NE(lockA, nullptr) << error;
    error = 0;
    EXPECT_EQ(bus.LockPort(a, &error), nullptr) << "a second lock in this program";
    EXPECT_EQ(error, EWOULDBLOCK);
    EXPECT_FALSE(AnotherProgramLocks(form, a));

    auto lockB = bus.LockPort(b, &error);
    EXPECT_NE(lockB, nullptr) << "another port: " << error;
    EXPECT_FALSE(AnotherProgramLocks(form, b));

    // The unit resets into its updater: its node goes, a new one comes under the same port.
    // Meanwhile the port is found by its name alone, also from the unit's listing of before.
    bridge.Bus().Unplug(unitA);
    ASSERT_TRUE(bridge.WaitForNodes(1));
    hid::HidDeviceInfo portAlone;
    portAlone.port = form.portA;
    EXPECT_EQ(hid::HidapiBus::PortLockPath(portAlone), directoryA);
    for (const hid::HidDeviceInfo& away : {a, portAlone}) {
      error = 0;
      EXPECT_EQ(bus.LockPort(away, &error), nullptr) << "locked while the unit is away";
      EXPECT_EQ(error, EWOULDBLOCK);
    }
    unitA->SetIdentity(kVendor, kUpdater);
    bridge.Bus().Plug(unitA);
    ASSERT_TRUE(bridge.WaitForNodes(2));
    const hid::HidDeviceInfo updater = ListedOn(bus, form.portA);
    ASSERT_EQ(updater.productId, kUpdater);
    ASSERT_NE(updater.path, a.path);
    EXPECT_EQ(hid::HidapiBus::PortLockPath(updater), directoryA);
    error = 0;
    EXPECT_EQ(bus.LockPort(updater, &error), nullptr) << "still locked after the reset";
    EXPECT_EQ(error, EWOULDBLOCK);
    EXPECT_FALSE(AnotherProgramLocks(form, updater));

    lockA.reset();
    EXPECT_TRUE(AnotherProgramLocks(form, updater)) << "free once released";
    lockA = bus.LockPort(portAlone, &error);
    EXPECT_NE(lockA, nullptr) << "the port alone locks it too: " << error;
    EXPECT_FALSE(AnotherProgramLocks(form, updater));
    EXPECT_FALSE(AnotherProgramLocks(form, b)) << "the other port's lock stayed";
  }
}

// A lock another program holds (flock(1) on the port's directory) keeps this program off until
// it lets go.
TEST(PortLockKernel, AnotherProgramsLockKeepsThisOneOff) {
  HidrawBridge bridge;
  hid::HidapiBus bus(kVendor, hid::HidapiBus::HotPlug::Off);
  auto unit = std::make_shared<hid::VirtualDevice>(kVendor, kRun);
  bridge.Bus().Plug(unit, "1-4");
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const hid::HidDeviceInfo info = ListedOn(bus, "1-4");
  const std::string directory = hid::HidapiBus::PortLockPath(info);
  ASSERT_EQ(directory, RootHubPortDirectory("1-4"));

  // flock(1) holds the lock itself (-o: not its command) until its command, cat, sees the end
  // of its input.
  QProcess other;
  other.start(QStringLiteral("flock"),
              {QStringLiteral("-n"), QStringLiteral("-o"), QString::fromStdString(directory),
               QStringLiteral("-c"), QStringLiteral("echo held; exec cat")});
  ASSERT_TRUE(other.waitForStarted());
  ASSERT_TRUE(other.waitForReadyRead(5000));
  ASSERT_EQ(other.readAll().toStdString(), "held\n");
  int error = 0;
  EXPECT_EQ(bus.LockPort(info, &error), nullptr);
  EXPECT_EQ(error, EWOULDBLOCK);
  other.closeWriteChannel();
  ASSERT_TRUE(other.waitForFinished(5000));
  EXPECT_EQ(other.exitCode(), 0);
  EXPECT_NE(bus.LockPort(info, &error), nullptr) << error;
}

// A user without privileges (as root: `nobody`) locks a port, and the lock holds against other
// programs of that user and of root; released, it is free for them.
TEST(PortLockKernel, AUserWithoutPrivilegesLocksAgainstEveryUser) {
  const Form forms[] = {kForms[0], kForms[2]};
  for (const Form& form : forms) {
    SCOPED_TRACE(form.what);
    HidrawBridge bridge(WithPorts(form.portDevices));
    auto unit = std::make_shared<hid::VirtualDevice>(kVendor, kRun);
    bridge.Bus().Plug(unit, form.portA);
    ASSERT_TRUE(bridge.WaitForNodes(1));
    hid::HidapiBus bus(kVendor, hid::HidapiBus::HotPlug::Off);
    const hid::HidDeviceInfo info = ListedOn(bus, form.portA);
    ASSERT_FALSE(info.path.empty());

    std::unique_ptr<hid::HidPortLock> lock;
    {
      AsNobody asNobody;
      ASSERT_NO_FATAL_FAILURE(asNobody.Start());
      int error = 0;
      lock = bus.LockPort(info, &error);
      ASSERT_NE(lock, nullptr) << error;
      EXPECT_FALSE(AnotherProgramLocks(form, info)) << "a program of the same user";
    }
    EXPECT_FALSE(AnotherProgramLocks(form, info)) << "a program of the user who started the test";
    lock.reset();
    EXPECT_TRUE(AnotherProgramLocks(form, info)) << "free once released";
  }
}

}  // namespace
}  // namespace varnel::testing
