// The real backend on a machine that may have no HID devices at all: only what can be checked
// without one (refusals of paths that are not hidraw nodes, the lock of a port by its name).
#include "hid/hidapi_bus.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <fstream>
#include <string>

namespace varnel::testing {
namespace {

using namespace hid;

TEST(HidHidapiBus, OpenRefusesWhatIsNotAHidrawNode) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string file = dir.filePath("not-a-device").toStdString();
  std::ofstream(file) << "x";

  HidapiBus bus;
  struct Case {
    std::string path;
    int error;
  };
  const Case cases[] = {
      {dir.filePath("missing").toStdString(), ENOENT},
      {file, ENOTTY},         // a regular file (hidapi itself would crash on it)
      {"/dev/null", ENOTTY},  // a character device that is not hidraw
  };
  for (const auto& c : cases) {
    int error = 0;
    EXPECT_EQ(bus.Open(c.path, &error), nullptr) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  for (const auto& info : bus.Enumerate()) EXPECT_EQ(info.vendorId, 0x0168) << info.path;
}

// A port is found through a hidraw node that is there, or else by the port's name: a path that
// is no node there and no port leave nothing to lock. A name that is no USB hub port's is locked
// in the socket's form, by this program alone at a time.
TEST(HidHidapiBus, LockPortGoesByTheNodeOrElseThePortsName) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string file = dir.filePath("hidraw0").toStdString();
  std::ofstream(file) << "x";

  HidapiBus bus;
  for (const std::string& path : {dir.filePath("missing").toStdString(), file,
                                  std::string("/dev/null"), std::string("/dev/hidraw-none"),
                                  std::string("hidraw0"), std::string()}) {
    HidDeviceInfo info;
    info.path = path;
    int error = 0;
    EXPECT_EQ(bus.LockPort(info, &error), nullptr) << path;
    EXPECT_EQ(error, ENOENT) << path;
    EXPECT_EQ(HidapiBus::PortLockPath(info), "") << path;
  }

  HidDeviceInfo named;
  named.path = "/dev/null";
  named.port = "varnel-test-" + std::to_string(::getpid());  // no USB device's name
  EXPECT_EQ(HidapiBus::PortLockPath(named), "");
  int error = 0;
  auto lock = bus.LockPort(named, &error);
  ASSERT_NE(lock, nullptr) << error;
  error = 0;
  EXPECT_EQ(bus.LockPort(named, &error), nullptr);
  EXPECT_EQ(error, EWOULDBLOCK);
  lock.reset();
  EXPECT_NE(bus.LockPort(named, &error), nullptr) << "free once released: " << error;
}

}  // namespace
}  // namespace varnel::testing
