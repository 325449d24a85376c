// The demo program's command line: every option, and the values it refuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/programs/demo_options.h"
#include "sim/sim_device.h"

namespace varnel::app::demo {
namespace {

// Checks the demo's command-line parser and its help text. Parsing fills an Options object and
// reports failure through its return value and an error string; the tests cover accepted options,
// defaults, refused arguments and whether the help mentions what can be given.
TEST(DemoOptionsTest, AcceptsEveryOption) {
  Options o;
  std::string error;
  ASSERT_TRUE(ParseOptions({"--headless", "--action=security", "--update-mode", "--fault=drop-reply:3",
                            "--fault=garbage", "--zero-latency", "--repeat=4", "--timeout=20",
                            "--hid-log", "--diagnostics", "--screenshot=shot.png"},
                           &o, &error))
      << error;
  EXPECT_TRUE(o.headless);
  EXPECT_TRUE(o.actionGiven);
  EXPECT_EQ(o.action, Action::Security);
  EXPECT_TRUE(o.updateMode);
  // A repeated --fault adds to the list in command-line order, and a suffix such as ":3" is kept
  // as part of the text.
  EXPECT_EQ(o.faults, (std::vector<std::string>{"drop-reply:3", "garbage"}));
  EXPECT_TRUE(o.zeroLatency);
  EXPECT_EQ(o.repeat, 4);
  EXPECT_EQ(o.timeoutSeconds, 20);
  EXPECT_TRUE(o.hidLog);
  EXPECT_TRUE(o.diagnostics);
  EXPECT_EQ(o.screenshot, "shot.png");

  Options defaults;
  ASSERT_TRUE(ParseOptions({}, &defaults, &error));
  EXPECT_FALSE(defaults.actionGiven);
  EXPECT_EQ(defaults.action, Action::Start);
  EXPECT_EQ(defaults.repeat, 1);
}

TEST(DemoOptionsTest, RefusesBadValuesAndLeavesTheOptionsAlone) {
  // Each entry is a separate command line with one bad argument: an unknown or empty value, a
  // number below one, trailing characters, a number beyond 32 bits, a value on a plain flag, or a
  // missing "--".
  const std::vector<std::string> bad[] = {
      {"--action=flash"}, {"--action="},     {"--repeat=0"},     {"--repeat=2x"},
      {"--repeat=-1"},    {"--timeout="},    {"--timeout=99999999999"}, {"--fault="},
      {"--headless=1"},   {"--unknown"},     {"headless"},       {"--screenshot="},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    Options o;
    // Differs from the default of 1, so a refused parse that reset the field would show up as
    // well.
    o.repeat = 7;
    std::string error;
    EXPECT_FALSE(ParseOptions(args, &o, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(o.repeat, 7);
  }
}

TEST(DemoOptionsTest, HelpNamesEveryOptionAndFault) {
  const std::string help = HelpText();
  for (const char* option : {"--headless", "--action=", "--update-mode", "--fault=", "--zero-latency",
                             "--repeat=", "--timeout=", "--hid-log", "--diagnostics", "--screenshot=",
                             "result: ok", "dialog KIND"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // Takes the names from the simulator's own list, so a fault added there without a mention in the
  // help fails here.
  for (const sim::FaultInfo& fault : sim::SimDevice::FaultList()) {
    EXPECT_NE(help.find(std::string(fault.name)), std::string::npos) << fault.name;
  }
}

}  // namespace
}  // namespace varnel::app::demo
