// Device detection, as a view sees it: which device is held and in which mode, the offers that
// follow from it, unplug and replug, devices of other kinds, two devices, permission problems and
// a device another program holds, the engine's shutdown, and the unit under update across its
// resets.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "engine/limits.h"
#include "engine/texts.h"
#include "hid/hid_controller.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using Kind = engine::MessageDialogs::Kind;
using engine::ConnectionState;
using engine::Offers;
using engine::Phase;
using engine::UpdateEngine;

constexpr Offers kNone{};
constexpr Offers kAll{true, true, true, true};
constexpr Offers kUpdater{.start = true, .security = true};  // the updater held

class DetectionTest : public EngineFixture {
 protected:
  // Waits until a view of the engine would show "No Device" with nothing held.
  bool WaitForNoDevice(int timeoutMs = 5000) {
    return RunUntil(
        [&] { return !updateEngine->HeldDevice() && ConnectionShown() == "No Device"; },
        timeoutMs);
  }
  static bool HeldAt(const ViewRecord& v, const std::string& path) {
    return std::any_of(v.held.begin(), v.held.end(),
                       [&](const engine::DeviceIdentity& d) { return d.path == path; });
  }
};

// What is offered follows from what is held: all four commands with the running firmware,
// Start Program and Security with the updater, nothing with no Varnel device (nor with a device
// of another vendor, or another product of the vendor). Finding a device writes nothing to it.
TEST_F(DetectionTest, OffersFollowWhatIsHeld) {
  struct Case {
    const char* name;
    std::uint16_t vendor;
    std::uint16_t product;  // 0: no device
    ConnectionState connection;
    Offers offers;
  };
  const Case cases[] = {
      {"no device", kVendor, 0, ConnectionState::None, kNone},
      {"running firmware", kVendor, kRunProduct, ConnectionState::Run, kAll},
      {"updater", kVendor, kUpdateProduct, ConnectionState::Update, kUpdater},
      {"another product of the vendor", kVendor, 0x0001, ConnectionState::None, kNone},
      {"another vendor's device", 0x0FFF, kRunProduct, ConnectionState::None, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<hid::VirtualDevice> device;
    if (c.product != 0) device = PlugDevice(c.product, c.vendor);
    UpdateEngine& e = MakeEngine();
    if (c.connection == ConnectionState::None) {
      RunFor(300);  // the first scans have run
      EXPECT_FALSE(e.HeldDevice());
      EXPECT_TRUE(e.DevicesPresent().empty());
    } else {
      ASSERT_TRUE(WaitForConnection(c.connection));
      EXPECT_EQ(e.HeldDevice()->path, device->Path());
      EXPECT_EQ(e.HeldDevice()->updater, c.product == kUpdateProduct);
      EXPECT_EQ(e.DevicesPresent(), std::vector<engine::DeviceIdentity>{*e.HeldDevice()});
    }
    EXPECT_EQ(e.Connection(), c.connection);
    EXPECT_EQ(e.CurrentOffers(), c.offers);
    ExpectIdle(e);
    RunFor(50);
    EXPECT_EQ(WriteCount(), 0u);
    EXPECT_TRUE(dialogs.entries.empty());
    DestroyEngine();
    if (device) bus.Unplug(device);
    RunFor(20);
  }
}

// Pulled out and plugged in again: the device is let go (its identity told), nothing is offered
// while none is held, and it is taken again when it comes back, in either identity.
TEST_F(DetectionTest, UnplugAndReplug) {
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  const engine::DeviceIdentity first = *e.HeldDevice();

  bus.Unplug(device);
  ASSERT_TRUE(WaitForNoDevice());
  EXPECT_EQ(view.left, std::vector<engine::DeviceIdentity>{first});
  // Before, Security stayed offered with nothing held; now nothing is.
  EXPECT_EQ(e.CurrentOffers(), kNone);
  EXPECT_EQ(record.offers.back(), kNone);
  EXPECT_TRUE(e.DevicesPresent().empty());
  ExpectIdle(e);

  bus.Plug(device);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  EXPECT_EQ(e.CurrentOffers(), kAll);
  EXPECT_EQ(e.HeldDevice()->port, first.port) << "the same socket";
  EXPECT_EQ(e.HeldDevice()->path, device->Path());

  // The other identity comes back the same way.
  bus.Unplug(device);
  ASSERT_TRUE(WaitForNoDevice());
  EXPECT_EQ(e.CurrentOffers(), kNone);
  device->SetIdentity(kVendor, kUpdateProduct);
  bus.Plug(device);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  EXPECT_EQ(ConnectionShown(), QStringLiteral("Detect Update HID"));
  EXPECT_EQ(e.CurrentOffers(), kUpdater);
  ASSERT_EQ(view.held.size(), 3u);
  EXPECT_TRUE(view.held[2].updater);
  EXPECT_EQ(WriteCount(), 0u);
  EXPECT_TRUE(dialogs.entries.empty());
}

// Devices of other kinds coming and going while a device is held change nothing: the same
// device held, no departure told, the same offers, no message.
TEST_F(DetectionTest, OtherKindsOfDevicesComingAndGoingChangeNothing) {
  auto device = PlugDevice(kUpdateProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  const engine::DeviceIdentity held = *e.HeldDevice();
  const Offers before = e.CurrentOffers();

  auto foreign = PlugDevice(0x0FFF, 0x1234);
  auto sameVendor = PlugDevice(0x0001);
  RunFor(300);
  bus.Unplug(foreign);
  bus.Unplug(sameVendor);
  RunFor(300);

  EXPECT_EQ(e.HeldDevice(), held);
  EXPECT_EQ(view.held.size(), 1u);
  EXPECT_TRUE(view.left.empty());
  EXPECT_EQ(ConnectionShown(), QStringLiteral("Detect Update HID"));
  EXPECT_EQ(e.CurrentOffers(), before);
  EXPECT_EQ(e.DevicesPresent(), std::vector<engine::DeviceIdentity>{held});
  EXPECT_TRUE(dialogs.entries.empty());
}

// With nothing held, a change of the system's devices tells the views "No Device" again (a view
// that shows something else shows it again), and nothing is offered. Before, Security and Start
// Program stayed offered across it when they had been offered by hand; offers are now derived.
TEST_F(DetectionTest, WithNothingHeldNothingIsOfferedAndViewsAreToldNoDevice) {
  UpdateEngine& e = MakeEngine();
  RunFor(300);
  view.connections.clear();
  auto foreign = PlugDevice(0x0FFF, 0x1234);  // a system device change
  ASSERT_TRUE(RunUntil([&] { return !view.connections.empty(); }));
  RunFor(50);
  EXPECT_EQ(view.ConnectionChanges(), std::vector<ConnectionState>{ConnectionState::None});
  EXPECT_EQ(ConnectionShown(), QStringLiteral("No Device"));
  EXPECT_EQ(e.CurrentOffers(), kNone);
  EXPECT_TRUE(record.offers.empty()) << "the offers never changed from none";
}

// Two devices: the engine holds the one it found first and leaves the other alone, says so once
// (naming the one it holds), lists both as present, and the other one leaving changes nothing.
// Once the held one has gone, the other one is taken.
TEST_F(DetectionTest, TwoDevices) {
  auto run = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  const engine::DeviceIdentity held = *e.HeldDevice();
  auto update = PlugDevice(kUpdateProduct);
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }));
  RunFor(300);  // later scans neither take it nor repeat the notice
  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_EQ(dialogs.entries[0].kind, Kind::Information);
  EXPECT_TRUE(dialogs.entries[0].text.startsWith("Two Varnel devices are attached"));
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(held.path)));
  EXPECT_EQ(e.HeldDevice(), held);
  EXPECT_EQ(ConnectionShown(), QStringLiteral("Detect Run HID"));
  ASSERT_EQ(e.DevicesPresent().size(), 2u);
  EXPECT_TRUE(std::any_of(e.DevicesPresent().begin(), e.DevicesPresent().end(),
                          [&](const engine::DeviceIdentity& d) {
                            return d.path == update->Path() && d.updater;
                          }));

  // The other one leaves: the held device and the offers stay.
  bus.Unplug(update);
  ASSERT_TRUE(RunUntil([&] { return e.DevicesPresent().size() == 1; }));
  RunFor(100);
  EXPECT_EQ(e.HeldDevice(), held);
  EXPECT_TRUE(view.left.empty());
  EXPECT_EQ(ConnectionShown(), QStringLiteral("Detect Run HID"));
  EXPECT_EQ(e.CurrentOffers(), kAll);

  // Back (told again), then the held one leaves: the other one is taken.
  bus.Plug(update);
  ASSERT_TRUE(RunUntil([&] { return dialogs.entries.size() == 2; }));
  bus.Unplug(run);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  EXPECT_EQ(e.HeldDevice()->path, update->Path());
  EXPECT_EQ(e.CurrentOffers(), kUpdater);
  EXPECT_EQ(dialogs.entries.size(), 2u);
  EXPECT_EQ(WriteCount(), 0u);
}

// A device that was there beside the unit before its update is not taken while that unit is
// away for its resets, nothing reaches it, and it is not announced again; once the update has
// ended and the unit has gone, it is taken.
TEST_F(DetectionTest, OtherDeviceIsNotTakenDuringAnUpdate) {
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  PlugSim(false);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  const std::string port = e.HeldDevice()->port;
  auto other = PlugDevice(kRunProduct);
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }));

  ASSERT_TRUE(Press(e, &Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  ASSERT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
  EXPECT_EQ(record.outcomes[0].unitPort, port);
  EXPECT_FALSE(HeldAt(view, other->Path()));
  EXPECT_EQ(WriteCount(), 0u) << "nothing of the update reached the other device";
  ASSERT_EQ(dialogs.entries.size(), 2u) << dialogs.Texts().join(" | ").toStdString();
  EXPECT_TRUE(dialogs.entries[0].text.startsWith("Two Varnel devices are attached"));
  EXPECT_EQ(dialogs.entries[1].text, QLatin1String(engine::texts::kProgramOk));
  ExpectImagesOnDevice(*sim, SmallTables());

  sim->Unplug();
  ASSERT_TRUE(RunUntil([&] { return e.HeldDevice() && e.HeldDevice()->path == other->Path(); }));
  EXPECT_EQ(e.CurrentOffers(), kAll);
}

// After the updater's reset the channel is released a moment later, unless the updater has left
// before: its departure ends that pending release, which must not later hit the channel of the
// firmware that came back meanwhile. The release and the ticks are held until the new firmware
// has given its key; then the clock passes the release's moment and the update still completes.
TEST_F(DetectionTest, ThePendingReleaseSparesTheChannelOfTheUnitThatCameBack) {
  UpdateEngine& e =
      MakeEngine(Options{.manualTimers = {"tmWaitDisconnect", "tmRunStep", "tmDeadline"}});
  PlugSim(false);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  ASSERT_TRUE(Press(e, &Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(WaitUntilPhase(Phase::DspDue, 30000));
  ASSERT_EQ(view.left.size(), 2u) << "the run firmware and the updater have left";
  // The DSP download's tick is due first (it opens the download's channel), then the moment of
  // the release after the reset.
  timers->Advance(engine::limits::kReleaseAfterResetMs);
  ASSERT_TRUE(WaitUntilPhase(Phase::ClosingDue, 10000))
      << "the download's channel was released under it: " << engine::PhaseName(e.CurrentPhase());
  ASSERT_TRUE(timers->Fire("tmRunStep"));
  ASSERT_TRUE(WaitForOutcomes(1));
  EXPECT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
  ExpectImagesOnDevice(*sim, SmallTables());
}

// Shutdown stops the engine for good: a device leaving afterwards is not told to any view, and
// a command given afterwards starts nothing (no phase, no timer, no message).
TEST_F(DetectionTest, AfterShutdownNothingReachesAView) {
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  const std::size_t connectionsTold = view.connections.size();
  e.Shutdown();
  bus.Unplug(device);
  RunFor(300);
  EXPECT_TRUE(view.left.empty());
  EXPECT_EQ(view.connections.size(), connectionsTold);
  EXPECT_TRUE(dialogs.entries.empty());
  EXPECT_EQ(WriteCount(), 0u);
}

// After Shutdown() the engine is inert: a command starts nothing, shows nothing and sends
// nothing, however long one waits.
TEST_F(DetectionTest, ACommandAfterShutdownStartsNothing) {
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline", "tmMcuProg"}});
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  e.Shutdown();
  e.StartUpdate();
  EXPECT_EQ(e.CurrentPhase(), Phase::Idle);
  timers->Advance(engine::limits::kReturnMs);
  RunFor(100);
  EXPECT_TRUE(dialogs.entries.empty()) << dialogs.Texts().join(" | ").toStdString();
  EXPECT_EQ(WriteCount(), 0u);
}

// A device the user may not open: one error dialog that names the fix, however often it shows
// up, and the views are told why it was not taken; once access is granted it is taken.
TEST_F(DetectionTest, PermissionProblemIsReportedOnce) {
  bus.SetOpenError(EACCES);
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  std::vector<int> openErrors;
  QObject::connect(&e, &UpdateEngine::deviceOpenFailed,
                   [&](const hid::HidDeviceInfo&, int error) { openErrors.push_back(error); });
  // Told once the refusal has lasted the grace that udev gets to grant access.
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); },
                       static_cast<int>(hid::HidController::kAccessGrace.count()) + 5000));
  bus.Unplug(device);
  RunFor(50);
  bus.Plug(device);
  RunFor(300);
  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_EQ(dialogs.entries[0].kind, Kind::Error);
  EXPECT_TRUE(dialogs.entries[0].text.contains("permission denied"));
  EXPECT_TRUE(dialogs.entries[0].text.contains("udev rule"));
  ASSERT_FALSE(openErrors.empty());
  EXPECT_EQ(openErrors[0], EACCES);
  EXPECT_FALSE(e.HeldDevice());
  EXPECT_EQ(ConnectionShown(), QStringLiteral("No Device"));
  EXPECT_EQ(e.CurrentOffers(), kNone);

  bus.SetOpenError(0);  // access granted: the next change brings the device in
  bus.Unplug(device);
  RunFor(50);
  bus.Plug(device);
  EXPECT_TRUE(WaitForConnection(ConnectionState::Run));
  EXPECT_EQ(dialogs.entries.size(), 1u);
}

// Access that comes a moment after the device was found (udev applies its rule late): the
// scans try the device again, it is taken, and no permission dialog is shown.
TEST_F(DetectionTest, AccessGrantedLateIsTakenWithoutADialog) {
  bus.SetOpenError(EACCES);
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  RunFor(500);
  EXPECT_FALSE(e.HeldDevice());
  bus.SetOpenError(0);  // no device change follows
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  EXPECT_EQ(e.CurrentOffers(), kAll);
  RunFor(300);
  EXPECT_TRUE(dialogs.entries.empty()) << dialogs.Texts().join(" | ").toStdString();
}

// A device that another program holds (its claim; here a second engine on the same bus) is
// left alone: "in use by another program" once, nothing written, and it is taken once that
// program has let it go.
TEST_F(DetectionTest, DeviceInUseByAnotherProgramIsToldOnceAndTakenOnceFree) {
  auto device = PlugDevice(kRunProduct);
  RecordingDialogs otherDialogs;
  engine::EngineSetup setup;
  setup.bus = &bus;
  setup.tables = &SmallTables();
  setup.dialogs = &otherDialogs;
  auto other = std::make_unique<UpdateEngine>(setup);
  ASSERT_TRUE(RunUntil([&] { return other->HeldDevice().has_value(); }));

  UpdateEngine& e = MakeEngine();
  std::vector<int> openErrors;
  QObject::connect(&e, &UpdateEngine::deviceOpenFailed,
                   [&](const hid::HidDeviceInfo&, int error) { openErrors.push_back(error); });
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }));
  RunFor(800);  // several scans, each trying the device again
  ASSERT_EQ(dialogs.entries.size(), 1u) << dialogs.Texts().join(" | ").toStdString();
  EXPECT_EQ(dialogs.entries[0].kind, Kind::Error);
  EXPECT_TRUE(dialogs.entries[0].text.contains("in use by another program"))
      << dialogs.entries[0].text.toStdString();
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(device->Path())));
  EXPECT_EQ(openErrors, std::vector<int>{EBUSY});
  EXPECT_FALSE(e.HeldDevice());
  EXPECT_EQ(ConnectionShown(), QStringLiteral("No Device"));
  EXPECT_EQ(e.CurrentOffers(), kNone);

  other->Shutdown();
  other.reset();  // the other program ends
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  EXPECT_EQ(dialogs.entries.size(), 1u);
  EXPECT_TRUE(otherDialogs.entries.empty());
  EXPECT_EQ(WriteCount(), 0u);
}

// A unit plugged in on another port while the unit under update is away for either of its
// resets is left alone: nothing of the update reaches it, the user is told once which unit is
// being updated, and the update ends " Program OK !! " on the unit that came back.
TEST_F(DetectionTest, OnlyTheUnitUnderUpdateIsTakenBackAfterItsResets) {
  sim::SimConfig config;
  config.returnDelay = sim::Ms{1500};  // each reset leaves a wide gap
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  sim::SimDevice& unitA = PlugSim(false, config);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  const std::string portA = e.HeldDevice()->port;
  sim::SimDevice unitB(bus);  // another unit, running its firmware, on a port of its own
  const auto ended = [&] { return !record.outcomes.empty(); };

  ASSERT_TRUE(Press(e, &Offers::start, &UpdateEngine::StartUpdate));
  // Gap 1: after the reset into the updater. B stays until A is held as its updater.
  ASSERT_TRUE(RunUntil([&] { return unitA.GetCounters().departures == 1; }, 10000));
  unitB.PlugIn();
  ASSERT_TRUE(RunUntil([&] { return e.Connection() == ConnectionState::Update || ended(); },
                       10000))
      << dialogs.Texts().join(" | ").toStdString();
  unitB.Unplug();
  // Gap 2: after the updater's reset, while the new firmware starts.
  ASSERT_TRUE(RunUntil([&] { return unitA.GetCounters().departures == 2 || ended(); }, 20000))
      << dialogs.Texts().join(" | ").toStdString();
  unitB.PlugIn();
  ASSERT_TRUE(WaitForOutcomes(1, 30000)) << dialogs.Texts().join(" | ").toStdString();
  EXPECT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
  EXPECT_EQ(record.outcomes[0].unitPort, portA);

  ASSERT_EQ(dialogs.entries.size(), 2u) << dialogs.Texts().join(" | ").toStdString();
  EXPECT_TRUE(dialogs.entries[0].text.startsWith("Two Varnel devices are attached"));
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(portA)))
      << dialogs.entries[0].text.toStdString();
  EXPECT_EQ(dialogs.entries[1].text, " Program OK !! ");
  ExpectImagesOnDevice(unitA, SmallTables());
  EXPECT_EQ(unitB.GetCounters().reports, 0u);
  for (const engine::DeviceIdentity& d : view.held) {
    EXPECT_EQ(d.port, portA) << d.path;
  }
  ASSERT_TRUE(e.HeldDevice());
  EXPECT_EQ(e.HeldDevice()->port, portA);
  EXPECT_EQ(e.CurrentUpdate().unitPort, std::nullopt) << "the update has ended";
}

// The unit comes back from its reset at a node it cannot be opened at: when the wait for it
// runs out the update fails with the wait's error, and the outcome says why (the user was told
// of the node as for any device).
TEST_F(DetectionTest, UnitThatComesBackUnopenableEndsTheUpdateWithWhy) {
  struct Case {
    const char* name;
    int openError;
    engine::EndReason reason;
    const char* told;  // in the message about the node
  };
  const Case cases[] = {
      {"permission denied", EACCES, engine::EndReason::Permission, "permission denied"},
      {"in use by another program", EBUSY, engine::EndReason::InUse, "in use by another program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.entries.clear();
    UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
    std::vector<int> openErrors;
    QObject::connect(&e, &UpdateEngine::deviceOpenFailed,
                     [&](const hid::HidDeviceInfo&, int error) { openErrors.push_back(error); });
    PlugSim(false);
    ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
    const std::string port = e.HeldDevice()->port;
    ASSERT_TRUE(Press(e, &Offers::start, &UpdateEngine::StartUpdate));
    bus.SetOpenError(c.openError);  // the device held stays open; its return cannot be opened
    ASSERT_TRUE(RunUntil([&] { return !openErrors.empty(); },
                         static_cast<int>(hid::HidController::kAccessGrace.count()) + 5000));
    EXPECT_EQ(openErrors[0], c.openError);
    EXPECT_EQ(sim->CurrentMode(), sim::Mode::Updater);
    EXPECT_EQ(e.CurrentPhase(), Phase::EnteringUpdater);
    RunFor(100);
    ASSERT_TRUE(record.outcomes.empty());
    ASSERT_TRUE(timers->Fire("tmDeadline"));
    ASSERT_TRUE(WaitForOutcomes(1));
    const engine::UpdateOutcome& o = record.outcomes[0];
    EXPECT_EQ(o.kind, engine::OutcomeKind::Failed);
    EXPECT_EQ(o.reason, c.reason) << engine::ReasonName(o.reason);
    EXPECT_EQ(o.phase, Phase::EnteringUpdater);
    EXPECT_EQ(o.text, QLatin1String(engine::texts::kIspStartError));
    EXPECT_EQ(o.unitPort, port);
    ASSERT_EQ(dialogs.entries.size(), 2u) << dialogs.Texts().join(" | ").toStdString();
    EXPECT_TRUE(dialogs.entries[0].text.contains(QLatin1String(c.told)));
    EXPECT_EQ(dialogs.entries[1].text, QLatin1String(engine::texts::kIspStartError));
    EXPECT_FALSE(e.HeldDevice());
    EXPECT_EQ(e.CurrentOffers(), kNone);

    bus.SetOpenError(0);
    DestroyEngine();
    sim.reset();
    RunFor(20);
  }
}

}  // namespace
}  // namespace varnel::testing
