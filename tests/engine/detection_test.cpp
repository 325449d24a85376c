// Device detection: arrival in either mode, the offer rules, unplug and replug, system device
// changes, two devices, devices of other kinds, permission problems, the engine's shutdown and
// the unit under update.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "hid/hid_controller.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using Kind = engine::MessageDialogs::Kind;
using engine::ConnectionState;
using engine::UpdateEngine;

// A device the controller never lent, for the events that a real scan cannot produce here.
class LooseDevice : public hid::HidDevice {
 public:
  LooseDevice(std::uint16_t vid, std::uint16_t pid) : vid_(vid), pid_(pid) {}
  std::uint16_t VendorID() const override { return vid_; }
  std::uint16_t ProductID() const override { return pid_; }
  const std::string& Path() const override { return path_; }
  const std::string& Port() const override { return path_; }
  hid::HidCaps GetCaps() const override { return {65, 65}; }
  bool WriteFile(const std::uint8_t*, std::uint32_t, std::uint32_t*) override { return false; }

 private:
  std::uint16_t vid_;
  std::uint16_t pid_;
  std::string path_ = "loose";
};

// The four commands the engine offers, in the order of the window's buttons.
struct Offered {
  bool security;
  bool dsp;
  bool mcu;
  bool start;
};

void ExpectOffers(const UpdateEngine& e, Offered expected) {
  const engine::Offers& o = e.CurrentOffers();
  EXPECT_EQ(o.security, expected.security) << "Security";
  EXPECT_EQ(o.dsp, expected.dsp) << "Dsp Prog";
  EXPECT_EQ(o.mcu, expected.mcu) << "Mcu Prog";
  EXPECT_EQ(o.start, expected.start) << "Start Program";
}

// What a view shows of the connection ("No Device", "Detect Run HID", "Detect Update HID").
QString ConnectionShown(const UpdateEngine& e) { return engine::ConnectionText(e.connectionState); }

class DetectionTest : public EngineFixture {
 protected:
  // Waits until a view of the engine would show "No Device".
  bool WaitForNoDevice(int timeoutMs = 5000) {
    return RunUntil(
        [&] { return updateEngine && ConnectionShown(*updateEngine) == "No Device"; }, timeoutMs);
  }
};

// Arrival of one device, for each identity and each phase of an update that matters.
TEST_F(DetectionTest, ArrivalFollowsTheOfferRules) {
  using engine::Phase;
  struct Case {
    const char* name;
    std::uint16_t product;
    Phase phase;
    ConnectionState connection;
    Offered offers;
    bool securityPressed;
  };
  const Case cases[] = {
      {"run, idle", kRunProduct, Phase::Idle, ConnectionState::Run, {true, true, true, true},
       false},
      {"run, entering the updater", kRunProduct, Phase::EnteringUpdater, ConnectionState::Run,
       {true, true, true, true}, false},
      {"run, closing due", kRunProduct, Phase::ClosingDue, ConnectionState::Run,
       {true, true, true, false}, false},
      {"run, DSP due", kRunProduct, Phase::DspDue, ConnectionState::Run,
       {true, true, true, false}, false},
      {"run, returning to the firmware", kRunProduct, Phase::ReturningToFirmware,
       ConnectionState::Run, {true, true, true, false}, true},
      {"update, idle", kUpdateProduct, Phase::Idle, ConnectionState::Update,
       {true, false, false, true}, false},
      {"update, entering the updater", kUpdateProduct, Phase::EnteringUpdater,
       ConnectionState::Update, {true, false, false, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t writesBefore = WriteCount();
    auto device = PlugDevice(c.product);
    UpdateEngine& e = MakeEngine();
    // The phase is set before the controller's first scan runs (it needs the event loop); its
    // tick, if any, is held back.
    e.EnterPhase(c.phase);
    e.tmRunStep.stop();
    ASSERT_TRUE(WaitForConnection(c.connection));
    ASSERT_NE(e.hidDevice, nullptr);
    EXPECT_EQ(e.hidDevice->ProductID(), c.product);
    if (c.securityPressed) {
      // The Security handler ran inside the arrival: it opened a channel and wrote a request.
      EXPECT_EQ(e.StatusBarColor(), engine::StatusColor::clRed);
      EXPECT_NE(e.usbProc, nullptr);
      EXPECT_TRUE(RunUntil([&] { return WriteCount() > writesBefore; }, 2000));
    } else {
      RunFor(50);
      EXPECT_EQ(e.StatusBarColor(), engine::StatusColor::clBtnFace);
      EXPECT_EQ(e.usbProc, nullptr);
      EXPECT_EQ(WriteCount(), writesBefore);
    }
    ExpectOffers(e, c.offers);
    DestroyEngine();
    bus.Unplug(device);
    RunFor(20);
  }
}

// The unplug handler on its own: Disconnect first, then the device is handed back.
TEST_F(DetectionTest, UnplugHandlerReleasesChannelAndDevice) {
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  ASSERT_TRUE(e.OpenChannel());
  e.gate.SetOpen(true);
  e.SetStatusColor(engine::StatusColor::clRed);

  e.HidCtlDeviceUnplug(e.hidDevice);
  EXPECT_EQ(ConnectionShown(e), "No Device");
  EXPECT_EQ(e.hidDevice, nullptr);
  EXPECT_EQ(e.usbProc, nullptr);
  EXPECT_FALSE(e.gate.IsOpen());
  EXPECT_EQ(e.ispStep, 1);
  EXPECT_EQ(e.StatusBarColor(), engine::StatusColor::clBtnFace);
  ExpectOffers(e, {true, false, true, false});  // Security is never withdrawn again

  // A device change of the system while nothing is held withdraws Mcu Prog again.
  e.OnSystemDeviceChange();
  ExpectOffers(e, {true, false, false, false});

  // The device was handed back, so the next scan lends it again.
  e.HidCtlDeviceChange();
  EXPECT_EQ(ConnectionShown(e), "Detect Run HID");
  ExpectOffers(e, {true, true, true, true});
}

// The updater has sent its reset and leaves: the unplug releases the channel, and the pending
// release must not later hit the channel of the device that has come back in the meantime.
TEST_F(DetectionTest, UnplugEndsThePendingReleaseAfterTheReset) {
  auto device = PlugDevice(kUpdateProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  ASSERT_TRUE(e.OpenChannel());
  e.tmWaitDisconnect.start();  // as the reset step does

  bus.Unplug(device);
  ASSERT_TRUE(WaitForNoDevice());
  EXPECT_FALSE(e.tmWaitDisconnect.isActive());
  device->SetIdentity(kVendor, kRunProduct);
  bus.Plug(device);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  ASSERT_TRUE(e.OpenChannel());
  RunFor(700);
  EXPECT_NE(e.usbProc, nullptr);
}

// Pulled out and plugged in on the bus: the re-scan's unplug, then the system's device change.
TEST_F(DetectionTest, UnplugAndReplugOnTheBus) {
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  ASSERT_TRUE(e.OpenChannel());

  bus.Unplug(device);
  ASSERT_TRUE(WaitForNoDevice());
  RunFor(50);
  EXPECT_EQ(e.hidDevice, nullptr);
  EXPECT_EQ(e.usbProc, nullptr);
  ExpectOffers(e, {true, false, false, false});

  bus.Plug(device);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  EXPECT_NE(e.hidDevice, nullptr);
  ExpectOffers(e, {true, true, true, true});

  // The other identity comes back the same way.
  bus.Unplug(device);
  ASSERT_TRUE(WaitForNoDevice());
  device->SetIdentity(kVendor, kUpdateProduct);
  bus.Plug(device);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  ExpectOffers(e, {true, false, false, true});
}

TEST_F(DetectionTest, DeviceChangesWhileHeldChangeNothing) {
  auto device = PlugDevice(kUpdateProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  hid::HidDevice* held = e.hidDevice;
  const engine::Offers before = e.CurrentOffers();

  e.OnSystemDeviceChange();  // ignored while a device is held
  auto other = PlugDevice(0x1234, 0x0FFF);  // a device of another kind arrives: a re-scan
  RunFor(100);
  e.HidCtlDeviceChange();  // and an enumeration that only meets the held device
  e.HidCtlDeviceUnplug(nullptr);
  LooseDevice stranger(0x0FFF, kRunProduct);
  e.HidCtlDeviceUnplug(&stranger);  // an unplug of another vendor's device
  LooseDevice sameVendor(kVendor, 0x0001);
  e.HidCtlDeviceUnplug(&sameVendor);  // or of another product of the vendor

  EXPECT_EQ(e.hidDevice, held);
  EXPECT_EQ(ConnectionShown(e), "Detect Update HID");
  const engine::Offers after = e.CurrentOffers();
  EXPECT_EQ(after.security, before.security);
  EXPECT_EQ(after.dsp, before.dsp);
  EXPECT_EQ(after.mcu, before.mcu);
  EXPECT_EQ(after.start, before.start);
}

// A device change of the system with nothing held tells the views "No Device" again (a view
// showing something else shows it again) and withdraws Dsp Prog and Mcu Prog only.
TEST_F(DetectionTest, SystemDeviceChangeWithNothingHeldLeavesSecurityAndStart) {
  UpdateEngine& e = MakeEngine();
  RunFor(20);
  for (bool engine::Offers::*offer : {&engine::Offers::security, &engine::Offers::start,
                                      &engine::Offers::dsp, &engine::Offers::mcu}) {
    e.Offer(offer, true);
  }
  std::vector<ConnectionState> told;
  const QMetaObject::Connection listening = QObject::connect(
      &e, &UpdateEngine::connectionChanged, &e,
      [&told](ConnectionState state) { told.push_back(state); });
  e.OnSystemDeviceChange();
  QObject::disconnect(listening);
  EXPECT_EQ(told, std::vector<ConnectionState>{ConnectionState::None});
  EXPECT_EQ(ConnectionShown(e), "No Device");
  ExpectOffers(e, {true, false, false, true});
}

// Two devices: the engine holds the one it reaches first and leaves the other alone (not lent,
// so nothing of it reaches the channel), says so once, and the other one leaving changes
// nothing. Once the held one has gone, the other one is taken.
TEST_F(DetectionTest, TwoDevices) {
  auto run = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  hid::HidDevice* held = e.hidDevice;
  auto update = PlugDevice(kUpdateProduct);
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }));
  RunFor(50);
  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_TRUE(dialogs.entries[0].text.startsWith("Two Varnel devices are attached"));
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(held->Path())));
  EXPECT_EQ(e.hidDevice, held);
  EXPECT_EQ(ConnectionShown(e), "Detect Run HID");
  e.HidCtlDeviceChange();  // later scans neither take it nor repeat the notice
  EXPECT_EQ(e.hidDevice, held);
  ASSERT_TRUE(e.OpenChannel());

  // The other one leaves: the held device, its channel and the offers stay.
  bus.Unplug(update);
  RunFor(100);
  EXPECT_EQ(e.hidDevice, held);
  EXPECT_NE(e.usbProc, nullptr);
  EXPECT_EQ(ConnectionShown(e), "Detect Run HID");
  ExpectOffers(e, {true, true, true, true});

  // Back, then the held one leaves: the other one is taken.
  bus.Plug(update);
  ASSERT_TRUE(RunUntil([&] { return dialogs.entries.size() == 2; }));
  bus.Unplug(run);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  EXPECT_EQ(e.hidDevice->ProductID(), kUpdateProduct);
  EXPECT_EQ(dialogs.entries.size(), 2u);
}

// During an update, a device that was there beside the one being updated is not taken while
// that one is away for its reset.
TEST_F(DetectionTest, OtherDeviceIsNotTakenDuringAnUpdate) {
  auto run = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  auto other = PlugDevice(kRunProduct);
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }));
  e.EnterPhase(engine::Phase::EnteringUpdater);  // the reset into the updater was sent
  bus.Unplug(run);
  ASSERT_TRUE(WaitForNoDevice());
  RunFor(100);
  e.HidCtlDeviceChange();
  EXPECT_EQ(e.hidDevice, nullptr);
  EXPECT_EQ(ConnectionShown(e), "No Device");
  // The device being updated comes back on its port as the updater: taken.
  run->SetIdentity(kVendor, kUpdateProduct);
  bus.Plug(run);
  ASSERT_TRUE(WaitForConnection(ConnectionState::Update));
  EXPECT_EQ(e.hidDevice->Port(), run->Port());
  e.EnterPhase(engine::Phase::Idle);
}

// While the engine shuts down (its owner is being destroyed) an unplug only forgets the device.
TEST_F(DetectionTest, UnplugWhileTheEngineShutsDownOnlyForgetsTheDevice) {
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  ASSERT_TRUE(e.OpenChannel());
  e.closing = true;
  LooseDevice gone(kVendor, kRunProduct);
  e.HidCtlDeviceUnplug(&gone);
  EXPECT_EQ(e.hidDevice, nullptr);
  EXPECT_NE(e.usbProc, nullptr);  // nothing else is touched
  EXPECT_EQ(ConnectionShown(e), "Detect Run HID");
  e.closing = false;
}

TEST_F(DetectionTest, DeviceTimers) {
  UpdateEngine& e = MakeEngine();
  e.tmUsbWait.setInterval(20);
  e.tmUsbWait.start();
  ASSERT_TRUE(RunUntil([&] { return e.gate.IsOpen(); }, 2000));
  EXPECT_FALSE(e.tmUsbWait.isActive());  // one tick only

  e.ispStep = 9;
  e.SetPanel0("busy");
  e.tmWaitDisconnect.setInterval(20);
  e.tmWaitDisconnect.start();
  ASSERT_TRUE(RunUntil([&] { return e.ispStep == 1; }, 2000));
  EXPECT_FALSE(e.tmWaitDisconnect.isActive());
  EXPECT_EQ(e.StatusText(), "Disconnect");
}

// A device the user may not open: one error dialog that names the fix, however often it shows up.
TEST_F(DetectionTest, PermissionProblemIsReportedOnce) {
  bus.SetOpenError(EACCES);
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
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
  EXPECT_EQ(e.hidDevice, nullptr);
  EXPECT_EQ(ConnectionShown(e), "No Device");

  bus.SetOpenError(0);  // access granted: the next change brings the device in
  bus.Unplug(device);
  RunFor(50);
  bus.Plug(device);
  EXPECT_TRUE(WaitForConnection(ConnectionState::Run));
}

// Access that comes a moment after the device was found (udev applies its rule late): the
// scans try the device again, it is taken, and no permission dialog is shown.
TEST_F(DetectionTest, AccessGrantedLateIsTakenWithoutADialog) {
  bus.SetOpenError(EACCES);
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  RunFor(500);
  EXPECT_EQ(e.hidDevice, nullptr);
  bus.SetOpenError(0);  // no device change follows
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  ExpectOffers(e, {true, true, true, true});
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
  ASSERT_TRUE(RunUntil([&] { return other->hidDevice != nullptr; }));

  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }));
  RunFor(800);  // several scans, each trying the device again
  ASSERT_EQ(dialogs.entries.size(), 1u) << dialogs.Texts().join(" | ").toStdString();
  EXPECT_EQ(dialogs.entries[0].kind, Kind::Error);
  EXPECT_TRUE(dialogs.entries[0].text.contains("in use by another program"))
      << dialogs.entries[0].text.toStdString();
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(device->Path())));
  EXPECT_EQ(e.hidDevice, nullptr);
  EXPECT_EQ(ConnectionShown(e), "No Device");
  EXPECT_FALSE(e.CurrentOffers().start);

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
  sim::SimDevice& unitA = PlugSim(false, config);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(ConnectionState::Run));
  const std::string portA = e.hidDevice->Port();
  sim::SimDevice unitB(bus);  // another unit, running its firmware, on a port of its own
  int programOks = 0;
  QObject::connect(&e, &UpdateEngine::programOk, &e, [&] { ++programOks; });
  const auto failed = [&] {
    return std::any_of(dialogs.entries.begin(), dialogs.entries.end(),
                       [](const auto& entry) { return entry.kind == Kind::Error; });
  };

  ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
  // Gap 1: after the reset into the updater. B stays until A is held as its updater.
  ASSERT_TRUE(RunUntil([&] { return unitA.GetCounters().departures == 1; }, 10000));
  unitB.PlugIn();
  ASSERT_TRUE(RunUntil([&] { return ConnectionShown(e) == "Detect Update HID" || failed(); },
                       10000))
      << dialogs.Texts().join(" | ").toStdString();
  unitB.Unplug();
  // Gap 2: after the updater's reset, while the new firmware starts.
  ASSERT_TRUE(RunUntil([&] { return unitA.GetCounters().departures == 2 || failed(); }, 20000))
      << dialogs.Texts().join(" | ").toStdString();
  unitB.PlugIn();
  ASSERT_TRUE(RunUntil([&] { return programOks == 1 || failed(); }, 30000))
      << dialogs.Texts().join(" | ").toStdString();

  ASSERT_EQ(dialogs.entries.size(), 2u) << dialogs.Texts().join(" | ").toStdString();
  EXPECT_TRUE(dialogs.entries[0].text.startsWith("Two Varnel devices are attached"));
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(portA)))
      << dialogs.entries[0].text.toStdString();
  EXPECT_EQ(dialogs.entries[1].text, " Program OK !! ");
  ExpectImagesOnDevice(unitA, SmallTables());
  EXPECT_EQ(unitB.GetCounters().reports, 0u);
  ASSERT_NE(e.hidDevice, nullptr);
  EXPECT_EQ(e.hidDevice->Port(), portA);
  EXPECT_EQ(e.CurrentUpdate().unitPort, std::nullopt) << "the update has ended";
}

}  // namespace
}  // namespace varnel::testing
