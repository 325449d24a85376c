// Device detection: which device the window holds, its connection state shown in status panel 1,
// the buttons that follow it, and the two timers that wait on the device during the update.
#include <cerrno>

#include <QPushButton>
#include <QTimer>

#include "app/tfm_isp.h"
#include "hid/hid_controller.h"
#include "protocol/device.h"

namespace varnel::app {

namespace {

using device::kUpdaterProductId;

bool IsVarnel(const hid::HidDevice& candidate) {
  return device::IsVarnel(candidate.VendorID(), candidate.ProductID());
}

// Panel 1's text for each state.
QString ConnectionText(TfmIsp::ConnectionState state) {
  switch (state) {
    case TfmIsp::ConnectionState::Run:
      return QStringLiteral("Detect Run HID");
    case TfmIsp::ConnectionState::Update:
      return QStringLiteral("Detect Update HID");
    case TfmIsp::ConnectionState::None:
    case TfmIsp::ConnectionState::Leaving:
      break;
  }
  return QStringLiteral("No Device");
}

}  // namespace

void TfmIsp::SetConnectionState(ConnectionState state) {
  connectionState = state;
  SetPanel1(ConnectionText(state));
}

void TfmIsp::ShowNoDevice() {
  if (hidDevice != nullptr) {
    return;
  }
  SetConnectionState(ConnectionState::None);
  bnDspPorgram->setEnabled(false);
  bnMcuProgram->setEnabled(false);
}

void TfmIsp::FormWndProcDeviceChange() {
  // While a device is held the window ignores system device changes.
  if (hidDevice == nullptr) {
    ShowNoDevice();
  }
}

void TfmIsp::HidCtlDeviceChange() {
  if (HidCtl) {
    HidCtl->Enumerate();
  }
}

bool TfmIsp::HidCtlEnumerate(hid::HidDevice* device, int index) {
  if (device == nullptr || !HidCtl || !IsVarnel(*device) || device == hidDevice) {
    return true;
  }
  // One device at a time: while one is held, any other is left alone (never lent, so nothing
  // of it reaches the channel), and during an update a device that was there beside the one
  // being updated is not taken while that one is away for its reset.
  if (hidDevice != nullptr) {
    NoteOtherDevice(device);
    return true;
  }
  // While the unit under update is away for a reset, only that unit, back on its port, is
  // taken: another one plugged in meanwhile gets nothing of the update.
  if (updatePort && !updatePort->empty() && device->Port() != *updatePort) {
    NoteOtherDevice(device);
    return true;
  }
  if (otherDevices.count(device) != 0) {
    if (runStep != 0 || mcuUpdating) {
      return true;
    }
    otherDevices.erase(device);  // the held one has gone: this one may be used now
  }
  hid::HidDevice* lent = device;
  if (!HidCtl->CheckOutByIndex(lent, index) || lent == nullptr) {
    return true;  // already lent, in use elsewhere or not open to us: nothing changes
  }
  SetHidDevice(lent);
  if (updatePort && updatePort->empty()) {
    *updatePort = lent->Port();  // the update started with nothing held: this unit is the one
  }
  if (lent->ProductID() == kUpdaterProductId) {
    SetConnectionState(ConnectionState::Update);
    bnSecurity->setEnabled(true);
    bnDspPorgram->setEnabled(false);
    if (!mcuUpdating) {
      btnStartProgram->setEnabled(true);
    }
  } else {
    SetConnectionState(ConnectionState::Run);
    bnSecurity->setEnabled(true);
    bnDspPorgram->setEnabled(true);
    bnMcuProgram->setEnabled(true);
    if (runStep == 0) {
      btnStartProgram->setEnabled(true);
    } else if (runStep == 3) {
      // The automation goes on: the device is back in run mode after its MCU update. The
      // handler runs here, inside the event, whatever the button's state.
      Guarded([this] { bnSecurityClick(); });
    }
  }
  return true;
}

void TfmIsp::HidCtlDeviceUnplug(hid::HidDevice* device) {
  if (device == nullptr || !IsVarnel(*device)) {
    return;
  }
  if (closing) {
    SetHidDevice(nullptr);
    return;
  }
  if (device != hidDevice) {
    // Another device than the one held (or one left alone while none is held) takes nothing
    // with it: the update in progress and the window stay as they are.
    otherDevices.erase(device);
    hid::HidDevice* returned = device;
    if (HidCtl) {
      HidCtl->CheckIn(returned);
    }
    return;
  }
  // A step under way that needs the device has failed; a departure after a reset command does
  // not count (the device comes back).
  const QString interrupted = InterruptedStepError();
  // The writer thread writes through hidDevice: it is stopped before the device is let go.
  Disconnect();
  // The wait after the updater's reset exists only to release the channel while the updater
  // leaves; it has now left. Left running, the wait would release the channel of whatever the
  // device does after coming back within the 500 ms (the security exchange of the automation).
  tmWaitDisconnect.stop();
  SetHidDevice(nullptr);
  hid::HidDevice* returned = device;
  if (HidCtl) {
    HidCtl->CheckIn(returned);
  }
  SetConnectionState(ConnectionState::None);
  bnDspPorgram->setEnabled(false);
  bnMcuProgram->setEnabled(true);
  btnStartProgram->setEnabled(false);
  if (!interrupted.isEmpty()) {
    UpdateInterrupted(interrupted);
  }
}

void TfmIsp::tmUsbWaitTimer() {
  tmUsbWait.stop();
  rxEnabled = true;
}

void TfmIsp::tmWaitDisconnectTimer() {
  tmWaitDisconnect.stop();
  Disconnect();
}

void TfmIsp::BindUpdateToUnit() {
  updatePort = hidDevice != nullptr ? hidDevice->Port() : std::string();
  otherUnitNoted = false;
}

void TfmIsp::EndUpdateBinding() { updatePort.reset(); }

void TfmIsp::NoteOtherDevice(hid::HidDevice* device) {
  if (!otherDevices.insert(device).second) {
    return;
  }
  QString text;
  if (updatePort && !updatePort->empty()) {
    // Once per update, whether the unit under update is held or away for a reset.
    if (otherUnitNoted) {
      return;
    }
    otherUnitNoted = true;
    text = QStringLiteral("Two Varnel devices are attached. The tool is updating the one on port "
                          "%1 and leaves the other one (%2, port %3) alone until that update has "
                          "ended.\nTo be sure which device is updated, attach only that one.")
               .arg(QString::fromStdString(*updatePort), QString::fromStdString(device->Path()),
                    QString::fromStdString(device->Port()));
  } else if (hidDevice != nullptr) {
    const QString held = QStringLiteral("%1, %2")
                             .arg(QString::fromStdString(hidDevice->Path()),
                                  hidDevice->ProductID() == kUpdaterProductId
                                      ? QStringLiteral("update mode")
                                      : QStringLiteral("run mode"));
    text = QStringLiteral("Two Varnel devices are attached. The tool updates one device at a time: "
                          "it holds the one it found first (%1) and leaves the other one alone.\n"
                          "To be sure which device is updated, attach only that one.")
               .arg(held);
  } else {
    return;
  }
  // Shown once the controller's scan has returned, not inside it.
  QTimer::singleShot(0, this, [this, text] { ShowMessage(MessageDialogs::Kind::Information, text); });
}

void TfmIsp::OnDeviceOpenError(const hid::HidDeviceInfo& info, int error) {
  if (error == EBUSY) {
    // Another program holds the device (its claim): told once each time the device is found
    // so; the controller offers it again at every scan and it is taken once let go.
    const QString text =
        QStringLiteral("The Varnel device %1 is in use by another program (another window of "
                       "varnel-update, or a varnel-update --update run).\nIt is left alone "
                       "until that program lets it go.")
            .arg(QString::fromStdString(info.path));
    QTimer::singleShot(0, this, [this, text] { ShowMessage(MessageDialogs::Kind::Error, text); });
    return;
  }
  if (error != EACCES && error != EPERM) {
    return;
  }
  if (openErrorShown) {
    return;
  }
  openErrorShown = true;
  const QString text =
      QStringLiteral("Cannot open the Varnel device %1: permission denied.\n"
                     "Install the udev rule from the README (70-varnel-update.rules), reload the "
                     "rules and plug the device in again to grant access.")
          .arg(QString::fromStdString(info.path));
  // Shown once the controller's scan has returned, not inside it.
  QTimer::singleShot(0, this, [this, text] { ShowMessage(MessageDialogs::Kind::Error, text); });
}

}  // namespace varnel::app
