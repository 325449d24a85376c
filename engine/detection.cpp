// Device detection: which device the engine holds, its connection state, the commands that follow
// it, and the two timers that wait on the device during the update.
#include <cerrno>
#include <optional>
#include <string>

#include <QTimer>

#include "engine/texts.h"
#include "engine/update_engine.h"
#include "hid/hid_controller.h"
#include "protocol/device.h"

namespace varnel::engine {

namespace {

using device::kUpdaterProductId;

bool IsVarnel(const hid::HidDevice& candidate) {
  return device::IsVarnel(candidate.VendorID(), candidate.ProductID());
}

}  // namespace

void UpdateEngine::ShowNoDevice() {
  if (hidDevice != nullptr) {
    return;
  }
  SetConnectionState(ConnectionState::None);
  Offer(&Offers::dsp, false);
  Offer(&Offers::mcu, false);
}

void UpdateEngine::FormWndProcDeviceChange() {
  // While a device is held the engine ignores system device changes.
  if (hidDevice == nullptr) {
    ShowNoDevice();
  }
}

void UpdateEngine::HidCtlDeviceChange() {
  if (HidCtl) {
    HidCtl->Enumerate();
  }
}

bool UpdateEngine::HidCtlEnumerate(hid::HidDevice* device, int index) {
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
  const std::optional<std::string>& unitPort = update.unitPort;
  if (unitPort && !unitPort->empty() && device->Port() != *unitPort) {
    NoteOtherDevice(device);
    return true;
  }
  if (otherDevices.count(device) != 0) {
    if (update.phase != Phase::Idle) {
      return true;
    }
    otherDevices.erase(device);  // the held one has gone: this one may be used now
  }
  hid::HidDevice* lent = device;
  if (!HidCtl->CheckOutByIndex(lent, index) || lent == nullptr) {
    return true;  // already lent, in use elsewhere or not open to us: nothing changes
  }
  SetHidDevice(lent);
  if (update.unitPort) {
    // The unit under update is held again (after a reset, with another node); an update that
    // started with nothing held is bound to this unit.
    if (update.unitPort->empty()) {
      update.unitPort = lent->Port();
    }
    update.unitNode = lent->Path();
    emit phaseChanged(update);
  }
  const Phase phase = update.phase;
  if (lent->ProductID() == kUpdaterProductId) {
    SetConnectionState(ConnectionState::Update);
    Offer(&Offers::security, true);
    Offer(&Offers::dsp, false);
    if (phase != Phase::EnteringUpdater) {
      Offer(&Offers::start, true);
    }
  } else {
    SetConnectionState(ConnectionState::Run);
    Offer(&Offers::security, true);
    Offer(&Offers::dsp, true);
    Offer(&Offers::mcu, true);
    if (phase == Phase::Idle || phase == Phase::EnteringUpdater) {
      Offer(&Offers::start, true);
    } else if (phase == Phase::Isp || phase == Phase::ReturningToFirmware) {
      // The update goes on: the device is back in run mode after its MCU update. The handler
      // runs here, inside the event, whatever the button's state.
      Guarded([this] { BeginParameterExchange(); });
    }
  }
  return true;
}

void UpdateEngine::HidCtlDeviceUnplug(hid::HidDevice* device) {
  if (device == nullptr || !IsVarnel(*device)) {
    return;
  }
  if (closing) {
    SetHidDevice(nullptr);
    return;
  }
  if (device != hidDevice) {
    // Another device than the one held (or one left alone while none is held) takes nothing
    // with it: the update in progress and the engine stay as they are.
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
  Offer(&Offers::dsp, false);
  Offer(&Offers::mcu, true);
  Offer(&Offers::start, false);
  if (!interrupted.isEmpty()) {
    UpdateInterrupted(interrupted);
  }
}

void UpdateEngine::tmUsbWaitTimer() {
  tmUsbWait.stop();
  gate.SetOpen(true);
}

void UpdateEngine::tmWaitDisconnectTimer() {
  tmWaitDisconnect.stop();
  Disconnect();
}

void UpdateEngine::NoteOtherDevice(hid::HidDevice* device) {
  if (!otherDevices.insert(device).second) {
    return;
  }
  QString text;
  const std::optional<std::string>& unitPort = update.unitPort;
  if (unitPort && !unitPort->empty()) {
    // Once per update, whether the unit under update is held or away for a reset.
    if (otherUnitNoted) {
      return;
    }
    otherUnitNoted = true;
    text = QString::fromLatin1(texts::kOtherUnitDuringUpdate)
               .arg(QString::fromStdString(*unitPort), QString::fromStdString(device->Path()),
                    QString::fromStdString(device->Port()));
  } else if (hidDevice != nullptr) {
    const QString held = QStringLiteral("%1, %2")
                             .arg(QString::fromStdString(hidDevice->Path()),
                                  hidDevice->ProductID() == kUpdaterProductId
                                      ? QLatin1String(texts::kHeldUpdateMode)
                                      : QLatin1String(texts::kHeldRunMode));
    text = QString::fromLatin1(texts::kOtherDevice).arg(held);
  } else {
    return;
  }
  // Shown once the controller's scan has returned, not inside it.
  QTimer::singleShot(0, this, [this, text] { ShowMessage(MessageDialogs::Kind::Information, text); });
}

void UpdateEngine::OnDeviceOpenError(const hid::HidDeviceInfo& info, int error) {
  NoteOpenError(info, error);
  emit deviceOpenFailed(info, error);
}

void UpdateEngine::NoteOpenError(const hid::HidDeviceInfo& info, int error) {
  if (error == EBUSY) {
    // Another program holds the device (its claim): told once each time the device is found
    // so; the controller offers it again at every scan and it is taken once let go.
    const QString text = QString::fromLatin1(texts::kInUse).arg(QString::fromStdString(info.path));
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
  const QString text = QString::fromLatin1(texts::kPermissionDenied).arg(QString::fromStdString(info.path));
  // Shown once the controller's scan has returned, not inside it.
  QTimer::singleShot(0, this, [this, text] { ShowMessage(MessageDialogs::Kind::Error, text); });
}

}  // namespace varnel::engine
