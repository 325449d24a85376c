// The real backend on a machine that may have no HID devices at all: only what can be checked
// without one (refusals of paths that are not hidraw nodes).
#include "hid/hidapi_bus.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cerrno>
#include <fstream>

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

// A port is found only through a hidraw node that is there: anything else has no port to lock
// (not even the socket's form, whose name would then be made of a path that names no unit).
TEST(HidHidapiBus, LockPortRefusesWhatIsNotAHidrawNode) {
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
    info.port = "1-1";
    int error = 0;
    EXPECT_EQ(bus.LockPort(info, &error), nullptr) << path;
    EXPECT_EQ(error, ENOENT) << path;
    EXPECT_EQ(HidapiBus::PortLockPath(info), "") << path;
  }
}

}  // namespace
}  // namespace varnel::testing
