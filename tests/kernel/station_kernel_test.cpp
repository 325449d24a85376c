// The station (--update --wait --parallel) on the real HID backend: hidapi's hidraw backend and
// libudev over the emulated kernel, the station running in this process, simulated units behind
// hidraw nodes under USB devices of their own on root hub usb1 (1-4, 1-5, ...). Units plugged a
// moment apart are updated at once, each whole and each through its resets on its own socket; a
// unit pulled out fails alone; --port keeps the station off the other sockets; the first
// interrupt lets the updates finish, a second aborts them.
#include "tests/kernel/cli_kernel_fixture.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QTimer>

#include "app/programs/cli.h"
#include "tests/common/recording_output.h"

namespace varnel::testing {
namespace {

namespace cli = app::cli;
using NodeRecord = HidrawBridge::NodeRecord;

class StationKernelTest : public CliKernelTest {
 protected:
  // The station: every unit on `ports` (empty: on every port) at once, its events in `output`.
  cli::UpdateSetup StationSetup(std::vector<std::string> ports = {}) {
    cli::UpdateSetup setup = MakeSetup(true);
    setup.parallel = true;
    setup.output = &output;
    setup.ports = std::move(ports);
    return setup;
  }

  // A fresh unit in run mode plugged into the USB socket `port`.
  sim::SimDevice& PlugUnit(const std::string& port) {
    sim::SimConfig config = DeviceConfig();
    config.port = port;
    return PlugSim(false, config);
  }

  // The nodes the bridge has added under the USB device `port`, in order.
  std::vector<NodeRecord> NodesUnder(const std::string& port) const {
    std::vector<NodeRecord> found;
    for (const NodeRecord& node : bridge.AddedNodes()) {
      if (node.usbDevice == port) found.push_back(node);
    }
    return found;
  }

  // What one whole update leaves for the unit on `port`: its one result, ok, for that port; both
  // images on the unit, byte for byte; its two resets (into the updater and back) each brought
  // its new node under its own USB device, and the station followed it to each; every report
  // the unit got came through those nodes, and they are one update's: one Connect, one reset of
  // the updater, each DSP chunk once.
  void ExpectUpdatedOnItsPort(const sim::SimDevice& unit, const std::string& port) {
    SCOPED_TRACE(port);
    const RecordingOutput::Unit& u = output.units[port];
    ASSERT_EQ(u.results.size(), 1u) << Lines();
    EXPECT_TRUE(u.results[0].outcome.ok()) << u.results[0].why;
    EXPECT_EQ(u.results[0].outcome.unitPort, port);
    EXPECT_EQ(u.arrivals, 1);
    ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(unit, SmallTables()));
    EXPECT_TRUE(unit.Refusals().empty()) << unit.Refusals().front().reason;
    const sim::Counters c = unit.GetCounters();
    EXPECT_EQ(c.departures, 2u);

    const std::vector<NodeRecord> nodes = NodesUnder(port);
    ASSERT_EQ(nodes.size(), 3u) << "run mode, the updater, run mode again";
    const std::uint16_t products[] = {sim::kRunProductId, sim::kUpdaterProductId,
                                      sim::kRunProductId};
    std::uint64_t forwarded = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE(nodes[i].devicePath);
      EXPECT_EQ(nodes[i].privatePort, port) << "another unit's node under this USB device";
      EXPECT_EQ(nodes[i].productId, products[i]);
      EXPECT_TRUE(nodes[i].opened) << "the station did not follow the unit to this node";
      forwarded += nodes[i].reportsToDevice;
    }
    ASSERT_EQ(u.nodes.size(), 1u);
    EXPECT_EQ(u.nodes[0], nodes[0].devicePath) << "taken at another unit's node";
    EXPECT_EQ(forwarded, c.reports) << "reports that came through no node of this socket";

    const std::vector<int> codes = UpdaterCodes(unit);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x80), 1) << "Connect";
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0x86), 1) << "the updater's reset";
    EXPECT_EQ(c.dspChunks, ExpectedDspMemory(SmallTables()).size() / 32);
  }

  std::string Lines() const { return output.Lines(); }

  RecordingOutput output;
  QObject context;  // the test's own timers go with it, before the units
};

// Three units plugged into three sockets 300 ms apart, the station already waiting: updated at
// once (each began before any ended), each to its own ok on its own socket, each whole and
// with nothing of another's update; status 0.
TEST_F(StationKernelTest, StaggeredUnitsAreUpdatedAtOnceEachOnItsPort) {
  const std::vector<std::string> ports = {"1-4", "1-5", "1-6"};
  std::map<std::string, sim::SimDevice*> unitOn;
  for (std::size_t i = 0; i < ports.size(); ++i) {
    QTimer::singleShot(static_cast<int>(300 * i), &context,
                       [&, port = ports[i]] { unitOn[port] = &PlugUnit(port); });
  }
  output.onResult = [&](const cli::UnitResult&) {
    if (output.results == 3) ::kill(::getpid(), SIGINT);
  };
  EXPECT_EQ(RunAtMost(StationSetup(), 60000), cli::kExitOk) << Lines() << State();
  EXPECT_FALSE(gaveUp) << Lines();
  ASSERT_EQ(unitOn.size(), 3u);
  for (const std::string& port : ports) {
    ASSERT_NO_FATAL_FAILURE(ExpectUpdatedOnItsPort(*unitOn[port], port));
  }
  // Staggered as plugged, and at once.
  EXPECT_LT(output.units["1-4"].arrived, output.units["1-5"].arrived);
  EXPECT_LT(output.units["1-5"].arrived, output.units["1-6"].arrived);
  for (const std::string& a : ports) {
    for (const std::string& b : ports) {
      EXPECT_LT(output.units[a].arrived, output.units[b].ended) << a << " after " << b << " ended";
    }
  }
  EXPECT_EQ(output.finished, std::make_pair(3, 0));
  EXPECT_EQ(output.lines.back(), "stopped: 3 updated, 0 failed") << Lines();
}

// The unit on 1-5 pulled out during its MCU image: its result says the device left; the units
// on 1-4 and 1-6 finish whole; status 1.
TEST_F(StationKernelTest, AUnitPulledOutMidUpdateFailsAlone) {
  sim::SimDevice& first = PlugUnit("1-4");
  sim::SimDevice& pulled = PlugUnit("1-5");
  sim::SimDevice& third = PlugUnit("1-6");
  bool pulledOut = false;
  output.onLine = [&](const std::string& port, const std::string& text) {
    if (port == "1-5" && text == "progress: mcu 30%") {
      QTimer::singleShot(0, &context, [&] {
        pulled.Unplug();
        pulledOut = true;
      });
    }
  };
  output.onResult = [&](const cli::UnitResult&) {
    if (output.results == 3) ::kill(::getpid(), SIGINT);
  };
  EXPECT_EQ(RunAtMost(StationSetup(), 60000), cli::kExitFailed) << Lines() << State();
  EXPECT_FALSE(gaveUp) << Lines();
  ASSERT_TRUE(pulledOut) << Lines();
  const std::vector<cli::UnitResult>& lost = output.units["1-5"].results;
  ASSERT_EQ(lost.size(), 1u) << Lines();
  EXPECT_EQ(lost[0].outcome.kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(lost[0].outcome.reason, engine::EndReason::DeviceLeft)
      << engine::ReasonName(lost[0].outcome.reason) << ": " << lost[0].why;
  EXPECT_EQ(lost[0].outcome.phase, engine::Phase::Isp) << engine::PhaseName(lost[0].outcome.phase);
  ASSERT_NO_FATAL_FAILURE(ExpectUpdatedOnItsPort(first, "1-4"));
  ASSERT_NO_FATAL_FAILURE(ExpectUpdatedOnItsPort(third, "1-6"));
  EXPECT_EQ(output.finished, std::make_pair(2, 1));
  EXPECT_EQ(output.lines.back(), "stopped: 2 updated, 1 failed") << Lines();
}

// --port 1-5: the unit on 1-4 is never opened nor written to, and no line or event names it;
// the unit on 1-5 is updated.
TEST_F(StationKernelTest, OnlyTheGivenPortsAreSeen) {
  sim::SimDevice& other = PlugUnit("1-4");
  sim::SimDevice& allowed = PlugUnit("1-5");
  ASSERT_TRUE(bridge.WaitForNodes(2));
  output.onResult = [&](const cli::UnitResult&) {
    // A while longer, with the other unit still there.
    QTimer::singleShot(500, &context, [] { ::kill(::getpid(), SIGINT); });
  };
  EXPECT_EQ(RunAtMost(StationSetup({"1-5"}), 60000), cli::kExitOk) << Lines() << State();
  EXPECT_FALSE(gaveUp) << Lines();
  ASSERT_NO_FATAL_FAILURE(ExpectUpdatedOnItsPort(allowed, "1-5"));
  EXPECT_EQ(output.units.count("1-4"), 0u) << Lines();
  const sim::Counters c = other.GetCounters();
  EXPECT_EQ(c.reports, 0u);
  EXPECT_EQ(c.departures, 0u);
  const std::vector<NodeRecord> nodes = NodesUnder("1-4");
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_FALSE(nodes[0].opened) << nodes[0].devicePath;
  EXPECT_EQ(nodes[0].reportsToDevice, 0u);
  for (const std::string& line : output.lines) {
    EXPECT_EQ(line.find("1-4"), std::string::npos) << line;
  }
}

// The interrupts, with two units updating and a third plugged in after the first interrupt:
// the first takes no new unit and lets the two finish ok (status 0); a second one aborts them,
// each reported aborted (status 1).
struct InterruptCase {
  const char* name;
  int interrupts;
  engine::OutcomeKind outcome;  // of each of the two updates
  int status;
};

class StationInterruptTest : public StationKernelTest,
                             public ::testing::WithParamInterface<InterruptCase> {};

TEST_P(StationInterruptTest, FirstLetsTheUpdatesFinishASecondAbortsThem) {
  const InterruptCase& c = GetParam();
  const std::string ports[] = {"1-4", "1-5", "1-6"};  // the two updated, then the late one
  sim::SimDevice& a = PlugUnit(ports[0]);
  sim::SimDevice& b = PlugUnit(ports[1]);
  sim::SimDevice* late = nullptr;
  int updating = 0;
  output.onLine = [&](const std::string& port, const std::string& text) {
    if (!port.empty() && text.rfind("device ", 0) == 0 && text.find(": /dev/") != std::string::npos &&
        ++updating == 2) {
      // Both updates are under way.
      QTimer::singleShot(0, &context, [] { ::kill(::getpid(), SIGINT); });
    } else if (port.empty() && text.rfind("interrupted: ", 0) == 0) {
      QTimer::singleShot(0, &context, [&] {
        late = &PlugUnit(ports[2]);
        if (c.interrupts == 2) ::kill(::getpid(), SIGINT);
      });
    }
  };
  const int code = RunAtMost(StationSetup(), 60000);
  EXPECT_FALSE(gaveUp) << Lines();
  EXPECT_EQ(code, c.status) << Lines();
  ASSERT_EQ(updating, 2) << Lines();
  ASSERT_NE(late, nullptr) << Lines();
  EXPECT_EQ(output.results, 2) << Lines();
  for (const std::string& port : {ports[0], ports[1]}) {
    const std::vector<cli::UnitResult>& results = output.units[port].results;
    ASSERT_EQ(results.size(), 1u) << port << "\n" << Lines();
    EXPECT_EQ(results[0].outcome.kind, c.outcome)
        << port << ": " << engine::OutcomeName(results[0].outcome.kind) << " " << results[0].why;
  }
  if (c.outcome == engine::OutcomeKind::Ok) {
    ASSERT_NO_FATAL_FAILURE(ExpectUpdatedOnItsPort(a, ports[0]));
    ASSERT_NO_FATAL_FAILURE(ExpectUpdatedOnItsPort(b, ports[1]));
  } else {
    EXPECT_TRUE(std::find(output.lines.begin(), output.lines.end(),
                          "interrupted again: aborting the 2 updates under way") !=
                output.lines.end())
        << Lines();
    for (const std::string& port : {ports[0], ports[1]}) {
      EXPECT_EQ(output.units[port].results[0].why, "interrupted; aborted") << port;
    }
  }
  // The unit plugged in after the first interrupt was not taken.
  EXPECT_EQ(output.units.count(ports[2]), 0u) << Lines();
  EXPECT_EQ(late->GetCounters().reports, 0u);
  for (const NodeRecord& node : NodesUnder(ports[2])) {
    EXPECT_FALSE(node.opened) << node.devicePath;
  }
  const int ok = c.outcome == engine::OutcomeKind::Ok ? 2 : 0;
  EXPECT_EQ(output.finished, std::make_pair(ok, 2 - ok));
}

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Station, StationInterruptTest,
    ::testing::Values(
        InterruptCase{"Once", 1, engine::OutcomeKind::Ok, cli::kExitOk},
        InterruptCase{"Twice", 2, engine::OutcomeKind::Aborted, cli::kExitFailed}),
    [](const ::testing::TestParamInfo<InterruptCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace varnel::testing
