// The demo program's command line (every option, and the values it refuses), and what decides
// its transcript: the platform notes it leaves out, its progress lines, and the result of a run
// by hand.
#include <string>
#include <vector>

#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/programs/demo_options.h"
#include "sim/sim_device.h"
#include "tests/app/app_fixture.h"

namespace varnel::testing {
namespace {

using namespace app;
using namespace app::demo;

// All options go through one command line, so the case also shows that they combine. A repeated
// --fault adds to the list in command-line order and keeps its text after the equals sign whole,
// ":3" included.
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
  EXPECT_EQ(o.faults, (std::vector<std::string>{"drop-reply:3", "garbage"}));
  EXPECT_TRUE(o.zeroLatency);
  EXPECT_EQ(o.repeat, 4);
  EXPECT_EQ(o.timeoutSeconds, 20);
  EXPECT_TRUE(o.hidLog);
  EXPECT_TRUE(o.diagnostics);
  EXPECT_EQ(o.screenshot, "shot.png");

  // A fresh Options is parsed from an empty command line. Its action already reads Start, so only
  // actionGiven tells a run without --action from one that asked for an action.
  Options defaults;
  ASSERT_TRUE(ParseOptions({}, &defaults, &error));
  EXPECT_FALSE(defaults.actionGiven);
  EXPECT_EQ(defaults.action, Action::Start);
  EXPECT_EQ(defaults.repeat, 1);
}

TEST(DemoOptionsTest, RefusesBadValuesAndLeavesTheOptionsAlone) {
  // Each row holds a single argument, so a refusal can have only one cause: a missing or unknown
  // value, trailing characters as in 2x, a number too large for an int, a value on a plain switch,
  // or a word without dashes.
  const std::vector<std::string> bad[] = {
      {"--action=flash"}, {"--action="},     {"--repeat=0"},     {"--repeat=2x"},
      {"--repeat=-1"},    {"--timeout="},    {"--timeout=99999999999"}, {"--fault="},
      {"--headless=1"},   {"--unknown"},     {"headless"},       {"--screenshot="},
  };
  for (const auto& args : bad) {
    SCOPED_TRACE(args[0]);
    Options o;
    // 7 is neither the default of 1 nor a value in the table, so a parser that reset or partly
    // filled the options before refusing would show up below.
    o.repeat = 7;
    std::string error;
    EXPECT_FALSE(ParseOptions(args, &o, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(o.repeat, 7);
  }
}

TEST(DemoOptionsTest, HelpNamesEveryOptionAndFault) {
  const std::string help = HelpText();
  // The last four strings are not options but pieces of the transcript, which the help has to
  // describe as well.
  for (const char* option : {"--headless", "--action=", "--update-mode", "--fault=", "--zero-latency",
                             "--repeat=", "--timeout=", "--hid-log", "--diagnostics", "--screenshot=",
                             "result: ok", "dialog KIND", "progress: mcu", "progress: dsp"}) {
    EXPECT_NE(help.find(option), std::string::npos) << option;
  }
  // The names come from the simulator's own list, so a fault added there without a word in the
  // help fails here.
  for (const sim::FaultInfo& fault : sim::SimDevice::FaultList()) {
    EXPECT_NE(help.find(std::string(fault.name)), std::string::npos) << fault.name;
  }
}

TEST(DemoOptionsTest, LeavesOutOnlyQtsPlatformNotes) {
  for (const char* noise : {"This plugin does not support propagateSizeHints()",
                            "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'"}) {
    EXPECT_TRUE(IsPlatformNoise(noise)) << noise;
  }
  // The second QStandardPaths message reports a real problem and must be kept, so matching on that
  // prefix alone would leave out too much.
  for (const char* kept : {"QObject::connect: No such signal", "ISP Start Error !!", "",
                           "QStandardPaths: wrong permissions on runtime directory /run/user/0"}) {
    EXPECT_FALSE(IsPlatformNoise(kept)) << kept;
  }
}

TEST(DemoOptionsTest, ProgressIsReportedAtEachTenth) {
  struct Step {
    long long value;
    long long maximum;
    int expected;
  };
  // The MCU bar: 1052 packets; values arrive one by one, or in jumps.
  const Step steps[] = {
      {1, 1052, 0},     {105, 1052, 0},   {106, 1052, 10}, {107, 1052, 0},  {211, 1052, 20},
      {600, 1052, 50},  {600, 1052, 0},   {599, 1052, 0},  {1051, 1052, 90}, {1052, 1052, 100},
      {1052, 1052, 0},  {5000, 1052, 0},  {0, 1052, 0},    {200, 1052, 10}, {768, 768, 100},
      {0, 768, 0},      {0, 0, 0},        {5, 0, 0},       {-3, 10, 0},     {3, 10, 30},
  };
  // One object takes all the steps, so each result depends on those before it; 0 means nothing to
  // report. 105 * 10 / 1052 is still below 1, while 106 gives 1 and reports 10. The jump from 211
  // to 600 reports only 50, not the tenths it skipped, and falling back to 599 reports nothing.
  // Going back to 0 starts afresh, so 200 reports 10 again after 100. A maximum of 0 and a
  // negative value report nothing.
  ProgressTenths tenths;
  for (const Step& s : steps) {
    EXPECT_EQ(tenths.Update(s.value, s.maximum), s.expected)
        << s.value << " of " << s.maximum;
  }
}

TEST(DemoOptionsTest, RunByHandIsOkOnlyWhenAnUpdateEndedAndNoneWasCutShort) {
  struct Case {
    std::optional<std::string> error;
    bool closedDuringUpdate;
    int flowsEnded;
    std::string expected;
  };
  // The rows fix the order of precedence: an error dialog outranks a closed window, and a closed
  // window outranks the count of ended updates. The optional keeps "no dialog" apart from a dialog
  // with any text.
  const Case cases[] = {
      {std::nullopt, false, 1, ""},
      {std::nullopt, false, 3, ""},
      {std::nullopt, true, 0, "the window was closed before the update ended"},
      {std::nullopt, true, 2, "the window was closed before the update ended"},
      {std::nullopt, false, 0, "no update was run to its end"},
      {std::string("ISP Start Error !!"), true, 1, "error dialog \"ISP Start Error !!\""},
      {std::string(""), false, 1, "error dialog \"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ManualRunFailure(c.error, c.closedDuringUpdate, c.flowsEnded), c.expected)
        << c.expected;
  }
}

class DemoUpdateStateTest : public AppFixture {};

// From the press of "Start Program " to the update's outcome (once " Program OK !! " has been
// shown and the last command written), every look at the window finds an update under way (a
// close then makes the run fail); before and after, none.
TEST_F(DemoUpdateStateTest, UpdateIsUnderWayFromThePressToProgramOk) {
  sim::SimConfig config;
  config.zeroLatency = true;
  PlugSim(false, config);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  EXPECT_FALSE(UpdateUnderWay(w));

  int oks = 0;
  int looks = 0;
  int idleLooks = 0;
  QObject::connect(w.engine.get(), &engine::UpdateEngine::updateEnded, &w,
                   [&](const engine::UpdateOutcome& o) { oks += o.ok() ? 1 : 0; });
  QTimer sampler;
  QObject::connect(&sampler, &QTimer::timeout, &w, [&] {
    if (oks == 0) {
      ++looks;
      idleLooks += UpdateUnderWay(w) ? 0 : 1;
    }
  });
  sampler.start(1);
  w.btnStartProgram->click();
  EXPECT_TRUE(UpdateUnderWay(w));
  ASSERT_TRUE(RunUntil([&] { return oks == 1; }, 60000));
  sampler.stop();
  EXPECT_GT(looks, 10);
  EXPECT_EQ(idleLooks, 0);
  EXPECT_FALSE(UpdateUnderWay(w));
  RunFor(100);
  EXPECT_FALSE(UpdateUnderWay(w));
  EXPECT_EQ(outcomes.size(), 1u);
}

}  // namespace
}  // namespace varnel::testing
