// The command line facing a device node the user may not open (a node of mode 0600 owned by
// root, opened by `nobody`): the window's message names the fix and a result line names the node;
// --update ends with status 4, --update --wait goes on waiting (a unit the user may not open is
// one unit's failure) until it is interrupted, then status 1; --list still shows the device. As
// root, the test takes the identity of `nobody` for the time the command line runs.
#include "tests/kernel/kernel_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>
#include <string>

#include <QTimer>

#include "app/programs/cli.h"

namespace varnel::testing {
namespace {

namespace cli = app::cli;

TEST(CliKernelPermission, NodeTheUserMayNotOpen) {
  TestApp();
  HidrawBridge bridge(NodeTheUserMayNotOpen());
  sim::SimDevice device(bridge.Bus());
  device.PlugIn();
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::string node = bridge.Nodes().at(0);
  AsNobody asNobody;
  ASSERT_NO_FATAL_FAILURE(asNobody.Start());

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
    bool resultSeen = false;
    setup.onLine = [&](const std::string& line) {
      if (line.rfind("result: ", 0) != 0) return;
      resultSeen = true;
      // --wait: stopped once the unit's result is out (from the event loop).
      if (wait) QTimer::singleShot(200, [] { ::kill(::getpid(), SIGINT); });
    };
    // --wait would wait for ever if no result came: stopped after the engine's grace and more.
    QTimer giveUp;
    giveUp.setSingleShot(true);
    QObject::connect(&giveUp, &QTimer::timeout, [] { ::kill(::getpid(), SIGINT); });
    if (wait) giveUp.start(30000);
    EXPECT_EQ(cli::RunUpdate(setup), wait ? cli::kExitFailed : cli::kExitPermission) << out.str();
    giveUp.stop();
    EXPECT_TRUE(resultSeen) << out.str();
    const std::string text = out.str();
    EXPECT_NE(text.find("error: Cannot open the Varnel device " + node + ": permission denied."),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("70-varnel-update.rules"), std::string::npos) << text;
    EXPECT_NE(text.find("result: " + node + ": failed (permission denied)\n"), std::string::npos)
        << text;
    if (wait) {
      EXPECT_NE(text.find("interrupted\nstopped: 0 updated, 1 failed\n"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(device.GetCounters().reports, 0u);

  hid::HidapiBus listBus(0x0168, hid::HidapiBus::HotPlug::Off);
  std::ostringstream listed;
  std::ostringstream err;
  EXPECT_EQ(cli::RunList(listBus, listed, err), cli::kExitOk) << err.str();
  EXPECT_EQ(listed.str().rfind(node + "  ", 0), 0u) << listed.str();
  EXPECT_NE(listed.str().find("  run mode  0168:0821\n"), std::string::npos) << listed.str();
}

}  // namespace
}  // namespace varnel::testing
