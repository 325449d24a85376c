// The command line facing a device node the user may not open (a node of mode 0600 owned by
// root, opened by `nobody`): the window's message names the fix, the status is 4 for --update
// and --update --wait alike, and --list still shows the device. As root, the test takes the
// identity of `nobody` for the time the command line runs.
#include "tests/kernel/kernel_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "app/programs/cli.h"

namespace varnel::testing {
namespace {

namespace cli = app::cli;

TEST(CliKernelPermission, NodeTheUserMayNotOpen) {
  TestApp();
  const bool root = ::geteuid() == 0;
  HidrawBridge::Options options;
  // As root every node opens: the node is root's with mode 0600, and root is given up below.
  // Otherwise the node is the user's own, with no access at all.
  options.nodeMode = root ? 0600 : 0000;
  HidrawBridge bridge(options);
  sim::SimDevice device(bridge.Bus());
  device.PlugIn();
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::string node = bridge.Nodes().at(0);
  if (root) {
    // The testbed's files must stay readable for the user the test becomes; root stays the
    // saved user, to take back for removing the node.
    const std::filesystem::path bed = KernelTestbed::Get().Root();
    ASSERT_EQ(::chmod(bed.c_str(), 0755), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bed / "ioctl")) {
      if (entry.is_socket()) {
        ASSERT_EQ(::chmod(entry.path().c_str(), 0777), 0);
      }
    }
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::setresuid(kNobody, kNobody, 0), 0) << errno;
  }
  struct BackToRoot {
    bool root;
    ~BackToRoot() {
      if (root && ::setresuid(0, 0, 0) != 0) std::abort();
    }
  } backToRoot{root};

  for (const bool wait : {false, true}) {
    SCOPED_TRACE(wait ? "--update --wait" : "--update");
    hid::HidapiBus bus;
    std::ostringstream out;
    cli::UpdateSetup setup;
    setup.bus = &bus;
    setup.tables = &SmallTables();
    setup.allowSyntheticPayloads = true;
    setup.wait = wait;
    setup.out = &out;
    EXPECT_EQ(cli::RunUpdate(setup), cli::kExitPermission) << out.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("error: Cannot open the Varnel device " + node + ": permission denied."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("70-varnel-update.rules"), std::string::npos) << text;
    EXPECT_NE(text.find("result: " + node + ": failed (permission denied)\n"), std::string::npos)
        << text;
  }
  EXPECT_EQ(device.GetCounters().reports, 0u);

  hid::HidapiBus listBus(0x0168, hid::HidapiBus::HotPlug::Off);
  std::ostringstream listed;
  std::ostringstream err;
  EXPECT_EQ(cli::RunList(listBus, listed, err), cli::kExitOk) << err.str();
  EXPECT_EQ(listed.str(), node + "  run mode  0168:0821\n");
}

}  // namespace
}  // namespace varnel::testing
