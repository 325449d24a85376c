// Device detection: arrival in either mode, the button rules, unplug and replug, system device
// changes, two devices, devices of other kinds, permission problems and the window's own end.
#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include <QLabel>
#include <QPushButton>

#include "tests/app/app_fixture.h"
#include "tests/app/workflow_fixture.h"

namespace varnel::testing {
namespace {

using Kind = engine::MessageDialogs::Kind;
using app::TfmIsp;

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

struct Buttons {
  bool security;
  bool dsp;
  bool mcu;
  bool start;
};

Buttons ButtonsOf(const TfmIsp& w) {
  return {w.bnSecurity->isEnabled(), w.bnDspPorgram->isEnabled(), w.bnMcuProgram->isEnabled(),
          w.btnStartProgram->isEnabled()};
}

void ExpectButtons(const TfmIsp& w, Buttons expected) {
  const Buttons b = ButtonsOf(w);
  EXPECT_EQ(b.security, expected.security) << "Security";
  EXPECT_EQ(b.dsp, expected.dsp) << "Dsp Prog";
  EXPECT_EQ(b.mcu, expected.mcu) << "Mcu Prog";
  EXPECT_EQ(b.start, expected.start) << "Start Program";
}

class DetectionTest : public AppFixture {};

// Arrival of one device, for each identity and each phase of an update that matters.
TEST_F(DetectionTest, ArrivalFollowsTheButtonRules) {
  using engine::Phase;
  struct Case {
    const char* name;
    std::uint16_t product;
    Phase phase;
    const char* panel1;
    Buttons buttons;
    bool securityPressed;
  };
  const Case cases[] = {
      {"run, idle", kRunProduct, Phase::Idle, "Detect Run HID", {true, true, true, true}, false},
      {"run, entering the updater", kRunProduct, Phase::EnteringUpdater, "Detect Run HID",
       {true, true, true, true}, false},
      {"run, closing due", kRunProduct, Phase::ClosingDue, "Detect Run HID",
       {true, true, true, false}, false},
      {"run, DSP due", kRunProduct, Phase::DspDue, "Detect Run HID", {true, true, true, false},
       false},
      {"run, returning to the firmware", kRunProduct, Phase::ReturningToFirmware,
       "Detect Run HID", {true, true, true, false}, true},
      {"update, idle", kUpdateProduct, Phase::Idle, "Detect Update HID", {true, false, false, true},
       false},
      {"update, entering the updater", kUpdateProduct, Phase::EnteringUpdater,
       "Detect Update HID", {true, false, false, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t writesBefore = WriteCount();
    auto device = PlugDevice(c.product);
    TfmIsp& w = MakeWindow();
    // The phase is set before the controller's first scan runs (it needs the event loop); its
    // tick, if any, is held back.
    w.engine->EnterPhase(c.phase);
    w.engine->tmRunStep.stop();
    ASSERT_TRUE(WaitForPanel1(c.panel1));
    ASSERT_NE(w.engine->hidDevice, nullptr);
    EXPECT_EQ(w.engine->hidDevice->ProductID(), c.product);
    if (c.securityPressed) {
      // The Security handler ran inside the arrival: it opened a channel and wrote a request.
      EXPECT_EQ(w.StatusBarColor(), TfmIsp::StatusColor::clRed);
      EXPECT_NE(w.engine->usbProc, nullptr);
      EXPECT_TRUE(RunUntil([&] { return WriteCount() > writesBefore; }, 2000));
    } else {
      RunFor(50);
      EXPECT_EQ(w.StatusBarColor(), TfmIsp::StatusColor::clBtnFace);
      EXPECT_EQ(w.engine->usbProc, nullptr);
      EXPECT_EQ(WriteCount(), writesBefore);
    }
    ExpectButtons(w, c.buttons);
    DestroyWindow();
    bus.Unplug(device);
    RunFor(20);
  }
}

// The unplug handler on its own: Disconnect first, then the device is handed back.
TEST_F(DetectionTest, UnplugHandlerReleasesChannelAndDevice) {
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  ASSERT_TRUE(w.engine->OpenChannel());
  w.engine->gate.SetOpen(true);
  w.engine->SetStatusColor(TfmIsp::StatusColor::clRed);

  w.engine->HidCtlDeviceUnplug(w.engine->hidDevice);
  EXPECT_EQ(w.Panel1(), "No Device");
  EXPECT_EQ(w.engine->hidDevice, nullptr);
  EXPECT_EQ(w.engine->usbProc, nullptr);
  EXPECT_FALSE(w.engine->gate.IsOpen());
  EXPECT_EQ(w.engine->ispStep, 1);
  EXPECT_EQ(w.StatusBarColor(), TfmIsp::StatusColor::clBtnFace);
  ExpectButtons(w, {true, false, true, false});  // Security is never disabled again

  // The window's own device-change message while nothing is held disables Mcu Prog again.
  w.engine->OnSystemDeviceChange();
  ExpectButtons(w, {true, false, false, false});

  // The device was handed back, so the next scan lends it again.
  w.engine->HidCtlDeviceChange();
  EXPECT_EQ(w.Panel1(), "Detect Run HID");
  ExpectButtons(w, {true, true, true, true});
}

// The updater has sent its reset and leaves: the unplug releases the channel, and the pending
// release must not later hit the channel of the device that has come back in the meantime.
TEST_F(DetectionTest, UnplugEndsThePendingReleaseAfterTheReset) {
  auto device = PlugDevice(kUpdateProduct);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Update HID"));
  ASSERT_TRUE(w.engine->OpenChannel());
  w.engine->tmWaitDisconnect.start();  // as the reset step does

  bus.Unplug(device);
  ASSERT_TRUE(WaitForPanel1("No Device"));
  EXPECT_FALSE(w.engine->tmWaitDisconnect.isActive());
  device->SetIdentity(kVendor, kRunProduct);
  bus.Plug(device);
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  ASSERT_TRUE(w.engine->OpenChannel());
  RunFor(700);
  EXPECT_NE(w.engine->usbProc, nullptr);
}

// Pulled out and plugged in on the bus: the re-scan's unplug, then the system's device change.
TEST_F(DetectionTest, UnplugAndReplugOnTheBus) {
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  ASSERT_TRUE(w.engine->OpenChannel());

  bus.Unplug(device);
  ASSERT_TRUE(WaitForPanel1("No Device"));
  RunFor(50);
  EXPECT_EQ(w.engine->hidDevice, nullptr);
  EXPECT_EQ(w.engine->usbProc, nullptr);
  ExpectButtons(w, {true, false, false, false});

  bus.Plug(device);
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  EXPECT_NE(w.engine->hidDevice, nullptr);
  ExpectButtons(w, {true, true, true, true});

  // The other identity comes back the same way.
  bus.Unplug(device);
  ASSERT_TRUE(WaitForPanel1("No Device"));
  device->SetIdentity(kVendor, kUpdateProduct);
  bus.Plug(device);
  ASSERT_TRUE(WaitForPanel1("Detect Update HID"));
  ExpectButtons(w, {true, false, false, true});
}

TEST_F(DetectionTest, DeviceChangesWhileHeldChangeNothing) {
  auto device = PlugDevice(kUpdateProduct);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Update HID"));
  hid::HidDevice* held = w.engine->hidDevice;
  const Buttons before = ButtonsOf(w);

  w.engine->OnSystemDeviceChange();  // ignored while a device is held
  auto other = PlugDevice(0x1234, 0x0FFF);  // a device of another kind arrives: a re-scan
  RunFor(100);
  w.engine->HidCtlDeviceChange();  // and an enumeration that only meets the held device
  w.engine->HidCtlDeviceUnplug(nullptr);
  LooseDevice stranger(0x0FFF, kRunProduct);
  w.engine->HidCtlDeviceUnplug(&stranger);  // an unplug of another vendor's device
  LooseDevice sameVendor(kVendor, 0x0001);
  w.engine->HidCtlDeviceUnplug(&sameVendor);  // or of another product of the vendor

  EXPECT_EQ(w.engine->hidDevice, held);
  EXPECT_EQ(w.Panel1(), "Detect Update HID");
  const Buttons after = ButtonsOf(w);
  EXPECT_EQ(after.security, before.security);
  EXPECT_EQ(after.dsp, before.dsp);
  EXPECT_EQ(after.mcu, before.mcu);
  EXPECT_EQ(after.start, before.start);
}

TEST_F(DetectionTest, SystemDeviceChangeWithNothingHeldLeavesSecurityAndStart) {
  TfmIsp& w = MakeWindow();
  RunFor(20);
  for (bool engine::Offers::*offer : {&engine::Offers::security, &engine::Offers::start,
                                      &engine::Offers::dsp, &engine::Offers::mcu}) {
    w.engine->Offer(offer, true);
  }
  w.sbPanel1->setText("something else");
  w.engine->OnSystemDeviceChange();
  EXPECT_EQ(w.Panel1(), "No Device");
  ExpectButtons(w, {true, false, false, true});
}

// Two devices: the window holds the one it reaches first and leaves the other alone (not lent,
// so nothing of it reaches the channel), says so once, and the other one leaving changes
// nothing. Once the held one has gone, the other one is taken.
TEST_F(DetectionTest, TwoDevices) {
  auto run = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  hid::HidDevice* held = w.engine->hidDevice;
  auto update = PlugDevice(kUpdateProduct);
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }));
  RunFor(50);
  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_TRUE(dialogs.entries[0].text.startsWith("Two Varnel devices are attached"));
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(held->Path())));
  EXPECT_EQ(w.engine->hidDevice, held);
  EXPECT_EQ(w.Panel1(), "Detect Run HID");
  w.engine->HidCtlDeviceChange();  // later scans neither take it nor repeat the notice
  EXPECT_EQ(w.engine->hidDevice, held);
  ASSERT_TRUE(w.engine->OpenChannel());

  // The other one leaves: the held device, its channel and the buttons stay.
  bus.Unplug(update);
  RunFor(100);
  EXPECT_EQ(w.engine->hidDevice, held);
  EXPECT_NE(w.engine->usbProc, nullptr);
  EXPECT_EQ(w.Panel1(), "Detect Run HID");
  ExpectButtons(w, {true, true, true, true});

  // Back, then the held one leaves: the other one is taken.
  bus.Plug(update);
  ASSERT_TRUE(RunUntil([&] { return dialogs.entries.size() == 2; }));
  bus.Unplug(run);
  ASSERT_TRUE(WaitForPanel1("Detect Update HID"));
  EXPECT_EQ(w.engine->hidDevice->ProductID(), kUpdateProduct);
  EXPECT_EQ(dialogs.entries.size(), 2u);
}

// During an update, a device that was there beside the one being updated is not taken while
// that one is away for its reset.
TEST_F(DetectionTest, OtherDeviceIsNotTakenDuringAnUpdate) {
  auto run = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  auto other = PlugDevice(kRunProduct);
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }));
  w.engine->EnterPhase(engine::Phase::EnteringUpdater);  // the reset into the updater was sent
  bus.Unplug(run);
  ASSERT_TRUE(WaitForPanel1("No Device"));
  RunFor(100);
  w.engine->HidCtlDeviceChange();
  EXPECT_EQ(w.engine->hidDevice, nullptr);
  EXPECT_EQ(w.Panel1(), "No Device");
  // The device being updated comes back on its port as the updater: taken.
  run->SetIdentity(kVendor, kUpdateProduct);
  bus.Plug(run);
  ASSERT_TRUE(WaitForPanel1("Detect Update HID"));
  EXPECT_EQ(w.engine->hidDevice->Port(), run->Port());
  w.engine->EnterPhase(engine::Phase::Idle);
}

TEST_F(DetectionTest, UnplugWhileTheWindowIsDestroyedOnlyForgetsTheDevice) {
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  ASSERT_TRUE(w.engine->OpenChannel());
  w.engine->closing = true;
  LooseDevice gone(kVendor, kRunProduct);
  w.engine->HidCtlDeviceUnplug(&gone);
  EXPECT_EQ(w.engine->hidDevice, nullptr);
  EXPECT_NE(w.engine->usbProc, nullptr);  // nothing else is touched
  EXPECT_EQ(w.Panel1(), "Detect Run HID");
  w.engine->closing = false;
}

TEST_F(DetectionTest, DeviceTimers) {
  TfmIsp& w = MakeWindow();
  w.engine->tmUsbWait.setInterval(20);
  w.engine->tmUsbWait.start();
  ASSERT_TRUE(RunUntil([&] { return w.engine->gate.IsOpen(); }, 2000));
  EXPECT_FALSE(w.engine->tmUsbWait.isActive());  // one tick only

  w.engine->ispStep = 9;
  w.engine->SetPanel0("busy");
  w.engine->tmWaitDisconnect.setInterval(20);
  w.engine->tmWaitDisconnect.start();
  ASSERT_TRUE(RunUntil([&] { return w.engine->ispStep == 1; }, 2000));
  EXPECT_FALSE(w.engine->tmWaitDisconnect.isActive());
  EXPECT_EQ(w.Panel0(), "Disconnect");
}

// A device the user may not open: one error dialog that names the fix, however often it shows up.
TEST_F(DetectionTest, PermissionProblemIsReportedOnce) {
  bus.SetOpenError(EACCES);
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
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
  EXPECT_EQ(w.engine->hidDevice, nullptr);
  EXPECT_EQ(w.Panel1(), "No Device");

  bus.SetOpenError(0);  // access granted: the next change brings the device in
  bus.Unplug(device);
  RunFor(50);
  bus.Plug(device);
  EXPECT_TRUE(WaitForPanel1("Detect Run HID"));
}

// Access that comes a moment after the device was found (udev applies its rule late): the
// scans try the device again, it is taken, and no permission dialog is shown.
TEST_F(DetectionTest, AccessGrantedLateIsTakenWithoutADialog) {
  bus.SetOpenError(EACCES);
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
  RunFor(500);
  EXPECT_EQ(w.engine->hidDevice, nullptr);
  bus.SetOpenError(0);  // no device change follows
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  ExpectButtons(w, {true, true, true, true});
  RunFor(300);
  EXPECT_TRUE(dialogs.entries.empty()) << dialogs.Texts().join(" | ").toStdString();
}

// A device that another program holds (its claim; here a second window on the same bus) is
// left alone: "in use by another program" once, nothing written, and it is taken once that
// program has let it go.
TEST_F(DetectionTest, DeviceInUseByAnotherProgramIsToldOnceAndTakenOnceFree) {
  auto device = PlugDevice(kRunProduct);
  RecordingDialogs otherDialogs;
  app::TfmIspSetup setup;
  setup.bus = &bus;
  setup.tables = &SmallTables();
  setup.dialogs = &otherDialogs;
  auto other = std::make_unique<TfmIsp>(setup);
  ASSERT_TRUE(RunUntil([&] { return other->engine->hidDevice != nullptr; }));

  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }));
  RunFor(800);  // several scans, each trying the device again
  ASSERT_EQ(dialogs.entries.size(), 1u) << dialogs.Texts().join(" | ").toStdString();
  EXPECT_EQ(dialogs.entries[0].kind, Kind::Error);
  EXPECT_TRUE(dialogs.entries[0].text.contains("in use by another program"))
      << dialogs.entries[0].text.toStdString();
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(device->Path())));
  EXPECT_EQ(w.engine->hidDevice, nullptr);
  EXPECT_EQ(w.Panel1(), "No Device");
  EXPECT_FALSE(w.btnStartProgram->isEnabled());

  other.reset();  // the other program ends
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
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
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  const std::string portA = w.engine->hidDevice->Port();
  sim::SimDevice unitB(bus);  // another unit, running its firmware, on a port of its own
  int programOks = 0;
  QObject::connect(w.engine.get(), &engine::UpdateEngine::programOk, [&] { ++programOks; });
  const auto failed = [&] {
    return std::any_of(dialogs.entries.begin(), dialogs.entries.end(),
                       [](const auto& e) { return e.kind == Kind::Error; });
  };

  w.btnStartProgram->click();
  // Gap 1: after the reset into the updater. B stays until A is held as its updater.
  ASSERT_TRUE(RunUntil([&] { return unitA.GetCounters().departures == 1; }, 10000));
  unitB.PlugIn();
  ASSERT_TRUE(RunUntil([&] { return w.Panel1() == "Detect Update HID" || failed(); }, 10000))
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
  ASSERT_NE(w.engine->hidDevice, nullptr);
  EXPECT_EQ(w.engine->hidDevice->Port(), portA);
  EXPECT_EQ(w.engine->CurrentUpdate().unitPort, std::nullopt) << "the update has ended";
}

}  // namespace
}  // namespace varnel::testing
