// The station (--update --wait --parallel) on the virtual bus with simulated units on ports of
// their own, in this process: every unit updated at once, each to its own result; a unit pulled
// out fails alone; a port takes the next unit once the last one has gone; --port restricts;
// the first interrupt lets the updates finish, a second aborts them.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/programs/cli.h"
#include "app/programs/cli_output.h"
#include "hid/virtual_bus.h"
#include "sim/sim_device.h"
#include "tests/common/event_loop.h"
#include "tests/common/cli_run.h"
#include "tests/common/recording_output.h"
#include "tests/common/update_fixtures.h"
#include "tests/common/workflow_helpers.h"

namespace varnel::testing {
namespace {

namespace cli = app::cli;

class StationTest : public ::testing::Test {
 protected:
  StationTest() {
    setup.bus = &bus;
    setup.tables = &SmallTables();
    setup.allowSyntheticPayloads = true;  // the units are simulated
    setup.wait = true;
    setup.parallel = true;
    setup.output = &output;
  }
  ~StationTest() override { units.clear(); }  // before the bus

  sim::SimDevice& Plug(const std::string& port) {
    sim::SimConfig config;
    config.port = port;
    units.push_back(std::make_unique<sim::SimDevice>(bus, config));
    units.back()->PlugIn();
    return *units.back();
  }

  // The station until it stops; interrupted twice after `giveUpMs` if the test has not stopped
  // it by then.
  int Run(int giveUpMs = 60000) { return RunUpdateAtMost(setup, giveUpMs, &gaveUp); }

  std::string Lines() const { return output.Lines(); }

  hid::VirtualBus bus;
  std::vector<std::unique_ptr<sim::SimDevice>> units;
  RecordingOutput output;
  cli::UpdateSetup setup;
  bool gaveUp = false;
  QObject context;  // the test's own timers go with it
};

// Three units plugged a moment apart are updated at once, each to its own ok, each through its
// two resets on its own port; each unit got one update and nothing of another's.
TEST_F(StationTest, EveryUnitIsUpdatedAtOnceEachOnItsPort) {
  const std::vector<std::string> ports = {"p1", "p2", "p3"};
  for (std::size_t i = 0; i < ports.size(); ++i) {
    QTimer::singleShot(static_cast<int>(200 * i), &context, [this, port = ports[i]] { Plug(port); });
  }
  output.onResult = [&](const cli::UnitResult&) {
    if (output.results == 3) ::kill(::getpid(), SIGINT);
  };
  EXPECT_EQ(Run(), cli::kExitOk) << Lines();
  EXPECT_FALSE(gaveUp) << Lines();
  ASSERT_EQ(units.size(), 3u);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(ports[i]);
    const RecordingOutput::Unit& u = output.units[ports[i]];
    ASSERT_EQ(u.results.size(), 1u) << Lines();
    EXPECT_TRUE(u.results[0].outcome.ok()) << u.results[0].why;
    EXPECT_EQ(u.results[0].outcome.unitPort, ports[i]);
    EXPECT_EQ(u.arrivals, 1);
    EXPECT_EQ(u.phases.front(), "EnteringUpdater");
    EXPECT_EQ(u.phases.back(), "Finishing");
    EXPECT_EQ(u.mcuProgress.back(), 100);
    ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(*units[i], SmallTables()));
    const sim::Counters c = units[i]->GetCounters();
    EXPECT_EQ(c.departures, 2u) << "into its updater and back, on its own port";
  }
  // At once: each unit's update began before the others' ended.
  for (const std::string& a : ports) {
    for (const std::string& b : ports) {
      EXPECT_LT(output.units[a].arrived, output.units[b].ended) << a << " after " << b << " ended";
    }
  }
  EXPECT_EQ(output.finished, std::make_pair(3, 0));
  EXPECT_EQ(output.lines.back(), "stopped: 3 updated, 0 failed");
}

// One unit pulled out during its update fails alone (its port's result says the device left);
// the other one finishes; status 1.
TEST_F(StationTest, AUnitPulledOutFailsAlone) {
  sim::SimDevice& pulled = Plug("p1");
  sim::SimDevice& kept = Plug("p2");
  output.onLine = [&](const std::string& port, const std::string& text) {
    if (port == "p1" && text == "progress: mcu 30%") {
      QTimer::singleShot(0, &context, [&] { pulled.Unplug(); });
    }
  };
  output.onResult = [&](const cli::UnitResult&) {
    if (output.results == 2) ::kill(::getpid(), SIGINT);
  };
  EXPECT_EQ(Run(), cli::kExitFailed) << Lines();
  EXPECT_FALSE(gaveUp) << Lines();
  ASSERT_EQ(output.units["p1"].results.size(), 1u) << Lines();
  ASSERT_EQ(output.units["p2"].results.size(), 1u) << Lines();
  const engine::UpdateOutcome& lost = output.units["p1"].results[0].outcome;
  EXPECT_EQ(lost.kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(lost.reason, engine::EndReason::DeviceLeft) << engine::ReasonName(lost.reason);
  EXPECT_TRUE(output.units["p2"].results[0].outcome.ok()) << output.units["p2"].results[0].why;
  ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(kept, SmallTables()));
  EXPECT_EQ(output.lines.back(), "stopped: 1 updated, 1 failed");
}

// A finished unit's port takes the next unit only once the finished one has been unplugged:
// the finished one is not updated again while it stays.
TEST_F(StationTest, APortTakesTheNextUnitOnceTheLastOneHasLeft) {
  sim::SimDevice& first = Plug("p1");
  sim::SimDevice* second = nullptr;
  output.onResult = [&](const cli::UnitResult&) {
    if (output.results == 1) {
      QTimer::singleShot(1500, &context, [&] {
        first.Unplug();
        QTimer::singleShot(200, &context, [&] { second = &Plug("p1"); });
      });
    } else {
      ::kill(::getpid(), SIGINT);
    }
  };
  EXPECT_EQ(Run(), cli::kExitOk) << Lines();
  EXPECT_FALSE(gaveUp) << Lines();
  const RecordingOutput::Unit& u = output.units["p1"];
  ASSERT_EQ(u.results.size(), 2u) << Lines();
  EXPECT_EQ(u.results[0].unit, 1);
  EXPECT_EQ(u.results[1].unit, 2);
  EXPECT_EQ(u.left, 1) << Lines();
  EXPECT_EQ(first.GetCounters().departures, 3u)
      << "the two resets of its one update, and the unplug: not updated again while it stayed";
  ASSERT_NE(second, nullptr);
  ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(*second, SmallTables()));
}

// --port: a unit on another port is never opened nor written to; only the allowed ones are
// updated.
TEST_F(StationTest, OnlyTheGivenPortsAreSeen) {
  setup.ports = {"p2"};
  sim::SimDevice& other = Plug("p1");
  sim::SimDevice& allowed = Plug("p2");
  output.onResult = [&](const cli::UnitResult&) {
    QTimer::singleShot(500, &context, [] { ::kill(::getpid(), SIGINT); });
  };
  EXPECT_EQ(Run(), cli::kExitOk) << Lines();
  EXPECT_EQ(output.units.count("p1"), 0u) << Lines();
  ASSERT_EQ(output.units["p2"].results.size(), 1u) << Lines();
  EXPECT_EQ(other.GetCounters().reports, 0u);
  EXPECT_EQ(other.GetCounters().departures, 0u);
  ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(allowed, SmallTables()));
  for (const std::string& line : output.lines) {
    EXPECT_EQ(line.find("p1"), std::string::npos) << line;
  }
}

// --log-dir: one transcript per unit, named by its port, with that unit's reports and lines
// and none of the other unit's.
TEST_F(StationTest, EachUnitHasATranscriptOfItsOwn) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  setup.logDir = dir.path().toStdString();
  Plug("p1");
  Plug("p2");
  output.onResult = [&](const cli::UnitResult&) {
    if (output.results == 2) ::kill(::getpid(), SIGINT);
  };
  EXPECT_EQ(Run(), cli::kExitOk) << Lines();
  const QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
  ASSERT_EQ(files.size(), 2) << files.join(QLatin1Char(' ')).toStdString();
  for (const QString& name : files) {
    SCOPED_TRACE(name.toStdString());
    const bool first = name.contains(QLatin1String("_p1_"));
    EXPECT_TRUE(first || name.contains(QLatin1String("_p2_")));
    QFile file(dir.filePath(name));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(QLatin1String("W 00  ")));
    EXPECT_TRUE(text.contains(QLatin1String(": ok")));
    const RecordingOutput::Unit& mine = output.units[first ? "p1" : "p2"];
    const RecordingOutput::Unit& other = output.units[first ? "p2" : "p1"];
    ASSERT_EQ(mine.results.size(), 1u);
    ASSERT_EQ(other.results.size(), 1u);
    EXPECT_TRUE(text.contains(QString::fromStdString(mine.results[0].node + " (run mode)")));
    EXPECT_FALSE(text.contains(QString::fromStdString(other.results[0].node + " ")));
  }
}

// --json: every line the station writes is one JSON object; each unit's result names its port
// and node, its outcome, and the updater's identity read during its ISP.
TEST_F(StationTest, JsonLinesOfTwoUnits) {
  std::ostringstream json;
  std::unique_ptr<cli::Output> out = cli::MakeJsonOutput(json, cli::RunIdentity{"1.0.0", "a", "b"});
  setup.output = out.get();
  Plug("p1");
  Plug("p2");
  int results = 0;
  setup.onLine = [&](const std::string& line) {
    if (line.find("result: device") != std::string::npos && ++results == 2) {
      ::kill(::getpid(), SIGINT);
    }
  };
  EXPECT_EQ(Run(), cli::kExitOk) << json.str();
  std::map<std::string, QJsonObject> resultOf;
  std::istringstream lines(json.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << line;
    ASSERT_TRUE(doc.isObject()) << line;
    const QJsonObject o = doc.object();
    if (o.value(QLatin1String("event")).toString() == QLatin1String("result")) {
      resultOf[o.value(QLatin1String("port")).toString().toStdString()] = o;
    }
  }
  EXPECT_GT(count, 10);
  ASSERT_EQ(resultOf.size(), 2u) << json.str();
  for (const auto& [port, o] : resultOf) {
    SCOPED_TRACE(port);
    EXPECT_EQ(o.value(QLatin1String("outcome")).toString(), QLatin1String("ok"));
    EXPECT_TRUE(o.value(QLatin1String("node")).toString().startsWith(QLatin1String("/")));
    EXPECT_TRUE(o.value(QLatin1String("updater")).isObject()) << "read during the ISP";
    EXPECT_EQ(o.value(QLatin1String("version")).toString(), QLatin1String("1.0.0"));
  }
}

// The first interrupt takes no new unit and lets the updates under way end ok; a second one
// aborts them, each reported aborted.
TEST_F(StationTest, FirstInterruptLetsTheUpdatesFinishASecondAbortsThem) {
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "twice" : "once");
    units.clear();
    output = RecordingOutput();
    Plug(twice ? "q1" : "p1");
    Plug(twice ? "q2" : "p2");
    int updating = 0;
    output.onLine = [&](const std::string&, const std::string& text) {
      if (text.rfind("device ", 0) == 0 && text.find(": ") != std::string::npos &&
          ++updating == 2) {
        QTimer::singleShot(300, &context, [&] {
          ::kill(::getpid(), SIGINT);
          if (twice) QTimer::singleShot(200, &context, [] { ::kill(::getpid(), SIGINT); });
          // A unit plugged in after the first interrupt is not taken.
          QTimer::singleShot(100, &context, [&] { Plug(twice ? "q3" : "p3"); });
        });
      }
    };
    const int code = Run();
    EXPECT_FALSE(gaveUp) << Lines();
    EXPECT_EQ(output.results, 2) << Lines();
    for (const auto& [port, u] : output.units) {
      if (u.results.empty()) continue;
      EXPECT_EQ(u.results[0].outcome.kind,
                twice ? engine::OutcomeKind::Aborted : engine::OutcomeKind::Ok)
          << port << ": " << u.results[0].why;
    }
    EXPECT_EQ(output.units.count(twice ? "q3" : "p3"), 0u) << Lines();
    EXPECT_EQ(units.back()->GetCounters().reports, 0u) << "the unit plugged in late";
    EXPECT_EQ(code, twice ? cli::kExitFailed : cli::kExitOk) << Lines();
  }
}

}  // namespace
}  // namespace varnel::testing
