// A unit under update belongs to its update, also while it is away for a reset: the update
// holds its USB port's lock from its start to its outcome; another engine (as another program
// would) leaves a unit on a locked port alone, never opening it, until it has been unplugged;
// and an update whose port another holder has locked is refused before anything is sent.
#include <cerrno>
#include <memory>
#include <string>

#include "engine/texts.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using engine::OutcomeKind;
using engine::Phase;
using engine::UpdateEngine;

class PortLockTest : public EngineFixture {
 protected:
  ~PortLockTest() override {
    if (other) other->Shutdown();
    other.reset();
  }

  // A second engine on the same bus, as another program (or the station's engine for another
  // unit) would be: every port, its own dialogs and record.
  UpdateEngine& MakeOther() {
    engine::EngineSetup setup;
    setup.bus = &bus;
    setup.tables = &SmallTables();
    setup.dialogs = &otherDialogs;
    setup.allowSyntheticPayloads = true;
    other = std::make_unique<UpdateEngine>(setup);
    otherView.Follow(*other);
    QObject::connect(other.get(), &UpdateEngine::unitBusy,
                     [this](const engine::DeviceIdentity& unit) { busy.push_back(unit); });
    QObject::connect(other.get(), &UpdateEngine::deviceOpenFailed,
                     [this](const hid::HidDeviceInfo&, int) { ++openFailures; });
    return *other;
  }

  // A lock of `port` as another holder takes it: null with the error when it is held.
  std::unique_ptr<hid::HidPortLock> TryLock(const std::string& port, int* error) {
    *error = 0;
    return bus.LockPort(hid::HidDeviceInfo{std::string(), kVendor, kRunProduct, 65, 65, port},
                        error);
  }

  RecordingDialogs otherDialogs;
  ViewRecord otherView;
  std::vector<engine::DeviceIdentity> busy;
  int openFailures = 0;  // the other engine tried to open a node and could not
  std::unique_ptr<UpdateEngine> other;
};

// Another engine that comes up while a unit is being updated says once that the unit is being
// updated by another program and never takes it: not while it is held, not at the updater's
// fresh node in the reset gap, not at its return. The update completes. Once that unit has been
// unplugged, the next unit on the port is the other engine's.
TEST_F(PortLockTest, AnotherEnginesUnitIsLeftAloneAlsoDuringItsResets) {
  sim::SimConfig config;
  config.port = "1-4";
  UpdateEngine& e = MakeEngine();
  PlugSim(false, config);
  ASSERT_TRUE(RunUntil([&] { return e.CurrentOffers().start; }));
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  MakeOther();
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  EXPECT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
  ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(*sim, SmallTables()));
  EXPECT_EQ(sim->GetCounters().departures, 2u);
  EXPECT_TRUE(otherView.held.empty()) << "the other engine took the unit";
  EXPECT_EQ(openFailures, 0) << "the other engine tried to open the unit's nodes";
  ASSERT_EQ(busy.size(), 1u);
  EXPECT_EQ(busy[0].port, "1-4");
  const QString told = QString::fromLatin1(engine::texts::kBeingUpdated)
                           .arg(QString::fromStdString(busy[0].path), QStringLiteral("1-4"));
  EXPECT_EQ(otherDialogs.Texts(), QStringList{told});

  // Still the first engine's unit while it stays plugged in, its port free now.
  RunFor(1500);
  EXPECT_TRUE(otherView.held.empty());
  e.Shutdown();
  RunFor(1500);
  EXPECT_TRUE(otherView.held.empty()) << "a unit left alone stays so until it is unplugged";
  sim->Unplug();
  RunFor(1500);  // the busy port is looked at again each second
  PlugSim(false, config);
  ASSERT_TRUE(RunUntil([&] { return !otherView.held.empty(); }, 5000));
  EXPECT_EQ(otherView.held.back().port, "1-4");
  EXPECT_EQ(busy.size(), 1u);
}

// The update holds its port's lock from its start (while entering the updater, during the ISP,
// and while the unit is away) to its outcome; then the port is free again.
TEST_F(PortLockTest, AnUpdateHoldsItsPortToItsOutcome) {
  sim::SimConfig config;
  config.port = "1-5";
  UpdateEngine& e = MakeEngine();
  PlugSim(false, config);
  ASSERT_TRUE(RunUntil([&] { return e.CurrentOffers().start; }));
  int error = 0;
  EXPECT_NE(TryLock("1-5", &error), nullptr) << "a device held, no update: the port is free";
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  for (const Phase phase : {Phase::EnteringUpdater, Phase::Isp, Phase::ReturningToFirmware,
                            Phase::DspDownload}) {
    ASSERT_TRUE(WaitUntilPhase(phase)) << engine::PhaseName(phase);
    EXPECT_EQ(TryLock("1-5", &error), nullptr) << engine::PhaseName(phase);
    EXPECT_EQ(error, EWOULDBLOCK) << engine::PhaseName(phase);
  }
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  ASSERT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
  EXPECT_NE(TryLock("1-5", &error), nullptr) << error;
}

// An update pressed while another holder has the unit's port locked ends at once, refused as in
// use, with the message shown, and sends nothing; the same command succeeds once it is free.
TEST_F(PortLockTest, AnUpdateWhosePortIsLockedIsRefusedAndSendsNothing) {
  sim::SimConfig config;
  config.port = "1-6";
  UpdateEngine& e = MakeEngine();
  PlugSim(false, config);
  ASSERT_TRUE(RunUntil([&] { return e.CurrentOffers().start; }));
  int error = 0;
  std::unique_ptr<hid::HidPortLock> held = TryLock("1-6", &error);
  ASSERT_NE(held, nullptr);
  const std::uint64_t before = sim->GetCounters().reports;
  for (const auto& [offer, command] :
       {std::pair{&engine::Offers::start, &UpdateEngine::StartUpdate},
        std::pair{&engine::Offers::security, &UpdateEngine::ExchangeParameters},
        std::pair{&engine::Offers::dsp, &UpdateEngine::DownloadDsp}}) {
    const std::size_t n = record.outcomes.size();
    ASSERT_TRUE(Press(e, offer, command));
    ASSERT_EQ(record.outcomes.size(), n + 1) << "ends at once";
    const engine::UpdateOutcome& o = record.outcomes.back();
    EXPECT_EQ(o.kind, OutcomeKind::Failed);
    EXPECT_EQ(o.reason, engine::EndReason::InUse) << engine::ReasonName(o.reason);
    EXPECT_EQ(o.phase, Phase::Idle);
    EXPECT_TRUE(o.text.contains(QLatin1String("being updated by another program")))
        << o.text.toStdString();
    EXPECT_EQ(e.CurrentPhase(), Phase::Idle);
  }
  RunFor(200);
  EXPECT_EQ(sim->GetCounters().reports, before) << "nothing was sent";
  held.reset();
  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(4, 30000));
  EXPECT_TRUE(record.outcomes.back().ok()) << record.outcomes.back().text.toStdString();
}

}  // namespace
}  // namespace varnel::testing
