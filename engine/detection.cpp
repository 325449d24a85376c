// Device detection: which device the engine holds and in which mode, the Varnel devices present,
// and the update that goes on when the unit comes back in run mode after its MCU update.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <QTimer>

#include "engine/limits.h"
#include "engine/texts.h"
#include "engine/update_engine.h"
#include "hid/hid_controller.h"
#include "protocol/device.h"

namespace varnel::engine {

namespace {

// What a port lock is asked for: the device's node, identity and port.
hid::HidDeviceInfo PortInfoOf(const hid::HidDevice& device) {
  return hid::HidDeviceInfo{device.Path(), device.VendorID(), device.ProductID(), 65, 65,
                            device.Port()};
}

}  // namespace

namespace {

using device::kUpdaterProductId;

bool IsVarnel(const hid::HidDevice& candidate) {
  return device::IsVarnel(candidate.VendorID(), candidate.ProductID());
}

DeviceIdentity IdentityOf(const hid::HidDevice& device) {
  return DeviceIdentity{device.Path(), device.Port(), device.ProductID() == kUpdaterProductId};
}

}  // namespace

void UpdateEngine::ShowNoDevice() {
  if (hidDevice_ != nullptr) {
    return;
  }
  SetConnectionState(ConnectionState::None);
}

void UpdateEngine::FormWndProcDeviceChange() {
  // While a device is held the engine ignores system device changes.
  if (hidDevice_ == nullptr) {
    ShowNoDevice();
  }
}

void UpdateEngine::HidCtlDeviceChange() {
  if (!HidCtl) {
    return;
  }
  listing_.clear();
  HidCtl->Enumerate();
  // A busy port with no unit on it any more is free once its lock has gone (looked at each
  // second while any is busy).
  if (!busyPorts_.empty() && !tmBusyPorts->IsActive()) {
    tmBusyPorts->Start(limits::kBusyPortCheckMs);
  }
  // What is present, held or not, as this scan found it.
  if (listing_ != present_) {
    present_.swap(listing_);
    emit devicesChanged();
  }
}

bool UpdateEngine::PortOfTheUnit(const std::string& port) const {
  const std::optional<std::string>& unitPort = update_.unitPort;
  return !unitPort || unitPort->empty() || port == *unitPort;
}

bool UpdateEngine::HidCtlEnumerate(hid::HidDevice* device, int index) {
  if (device == nullptr || !HidCtl || !IsVarnel(*device)) {
    return true;
  }
  listing_.push_back(IdentityOf(*device));
  if (device == hidDevice_) {
    return true;
  }
  // One device at a time: while one is held, any other is left alone (never lent, so nothing
  // of it reaches the channel), and during an update a device that was there beside the one
  // being updated is not taken while that one is away for its reset.
  if (hidDevice_ != nullptr) {
    NoteOtherDevice(device);
    return true;
  }
  // While the unit under update is away for a reset, only that unit, back on its port, is
  // taken: another one plugged in meanwhile gets nothing of the update.
  if (!PortOfTheUnit(device->Port())) {
    NoteOtherDevice(device);
    return true;
  }
  // A unit that another program (or engine) is updating belongs to that update, also while it
  // is away for a reset: it is not even opened.
  if (!PortFree(device)) {
    return true;
  }
  if (otherDevices_.count(device) != 0) {
    if (update_.phase != Phase::Idle) {
      return true;
    }
    otherDevices_.erase(device);  // the held one has gone: this one may be used now
  }
  hid::HidDevice* lent = device;
  if (!HidCtl->CheckOutByIndex(lent, index) || lent == nullptr) {
    return true;  // already lent, in use elsewhere or not open to us: nothing changes
  }
  SetHidDevice(lent);
  UnitHeld(*lent);
  if (lent->ProductID() == kUpdaterProductId) {
    SetConnectionState(ConnectionState::Update);
    return true;
  }
  SetConnectionState(ConnectionState::Run);
  if (update_.phase == Phase::ReturningToFirmware) {
    // The update goes on: the device is back in run mode after its MCU update. The exchange
    // starts here, inside the event.
    Guarded([this] { BeginParameterExchange(); });
  }
  return true;
}

bool UpdateEngine::PortFree(hid::HidDevice* device) {
  const std::string& port = device->Port();
  if (busyPorts_.count(port) != 0) {
    return false;  // noted when it was found so; until the unit has been unplugged
  }
  if (update_.unitPort && !update_.unitPort->empty() && *update_.unitPort == port) {
    return true;  // the unit of this engine's own update: the lock is this engine's
  }
  // A look at the lock. An update that starts meanwhile in another program tries its lock
  // again for a moment (LockUnitPort), so a look never refuses it. Where there is no lock to be
  // had, the node's own claim still keeps programs apart.
  if (!PortLockedElsewhere(PortInfoOf(*device))) {
    return true;
  }
  busyPorts_.insert(port);
  if (!tmBusyPorts->IsActive()) {
    tmBusyPorts->Start(limits::kBusyPortCheckMs);
  }
  // Told once the controller's scan has returned, not inside it.
  const QString text = BeingUpdatedText(*device);
  const DeviceIdentity identity = IdentityOf(*device);
  QTimer::singleShot(0, this, [this, text, identity] {
    ShowMessage(MessageDialogs::Kind::Error, text);
    emit unitBusy(identity);
  });
  return false;
}

void UpdateEngine::tmBusyPortsTimer() {
  tmBusyPorts->Stop();
  if (busyPorts_.empty() || !setup_.bus) {
    return;
  }
  for (auto it = busyPorts_.begin(); it != busyPorts_.end();) {
    const bool occupied = std::any_of(present_.begin(), present_.end(),
                                      [&](const DeviceIdentity& d) { return d.port == *it; });
    if (occupied) {
      ++it;
      continue;
    }
    // Empty: free again once no one holds its lock (the other program's unit may be away for
    // a reset).
    const hid::HidDeviceInfo info{std::string(), device::kVendorId, 0, 65, 65, *it};
    if (!PortLockedElsewhere(info)) {
      it = busyPorts_.erase(it);
    } else {
      ++it;
    }
  }
  if (!busyPorts_.empty()) {
    tmBusyPorts->Start(limits::kBusyPortCheckMs);
  }
}

bool UpdateEngine::LockUnitPort(const hid::HidDevice& device) {
  if (portLock_ || !setup_.bus) {
    return true;
  }
  const hid::HidDeviceInfo info = PortInfoOf(device);
  // Another program's look at the lock (see PortFree) holds it for a moment only; its update
  // holds it to the end.
  for (int attempt = 0; attempt < limits::kPortLockAttempts; ++attempt) {
    int error = 0;
    portLock_ = setup_.bus->LockPort(info, &error);
    if (portLock_ || error != EWOULDBLOCK) {
      return true;  // locked (or no lock to be had here: the node's claim is all there is)
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

bool UpdateEngine::PortLockedElsewhere(const hid::HidDeviceInfo& info) {
  int error = 0;
  return setup_.bus->LockPort(info, &error) == nullptr && error == EWOULDBLOCK;
}

QString UpdateEngine::BeingUpdatedText(const hid::HidDevice& device) {
  return QString::fromLatin1(texts::kBeingUpdated)
      .arg(QString::fromStdString(device.Path()), QString::fromStdString(device.Port()));
}

void UpdateEngine::HidCtlDeviceUnplug(hid::HidDevice* device) {
  if (device == nullptr || !IsVarnel(*device)) {
    return;
  }
  if (closing_) {
    SetHidDevice(nullptr);
    return;
  }
  if (device != hidDevice_) {
    // Another device than the one held (or one left alone while none is held) takes nothing
    // with it: the update in progress and the engine stay as they are.
    otherDevices_.erase(device);
    hid::HidDevice* returned = device;
    if (HidCtl) {
      HidCtl->CheckIn(returned);
    }
    return;
  }
  // A step under way that needs the device has failed; a departure after a reset command does
  // not count (the device comes back); an update that has succeeded is done.
  bool keepChannel = false;
  const QString interrupted = DepartureInterrupts() ? PhaseError(&keepChannel) : QString();
  if (UpdateSucceeded()) {
    FinishUpdate();
  }
  // The writer thread writes through the device: it is stopped before the device is let go.
  // The wait after the updater's reset only releases the channel while the updater leaves; it
  // has now left.
  Disconnect();
  tmWaitDisconnect->Stop();
  SetHidDevice(nullptr);
  hid::HidDevice* returned = device;
  if (HidCtl) {
    HidCtl->CheckIn(returned);
  }
  SetConnectionState(ConnectionState::None);
  if (!interrupted.isEmpty()) {
    EndUpdate(OutcomeKind::Failed, EndReason::DeviceLeft, interrupted, {.deferred = true});
  }
}

void UpdateEngine::NoteOtherDevice(hid::HidDevice* device) {
  if (!otherDevices_.insert(device).second) {
    return;
  }
  QString text;
  const std::optional<std::string>& unitPort = update_.unitPort;
  if (unitPort && !unitPort->empty()) {
    // Once per update, whether the unit under update is held or away for a reset.
    if (otherUnitNoted_) {
      return;
    }
    otherUnitNoted_ = true;
    text = QString::fromLatin1(texts::kOtherUnitDuringUpdate)
               .arg(QString::fromStdString(*unitPort), QString::fromStdString(device->Path()),
                    QString::fromStdString(device->Port()));
  } else if (hidDevice_ != nullptr) {
    const QString held = QStringLiteral("%1, %2")
                             .arg(QString::fromStdString(hidDevice_->Path()),
                                  hidDevice_->ProductID() == kUpdaterProductId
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
  // While the unit under update is away for a reset, a node on its port that cannot be opened
  // is the unit: access may still come (udev can be slow to grant it to a fresh node) or the
  // other program may let it go, and the wait for the unit goes on. The user is told only if
  // the wait runs out, with why.
  if (update_.unitPort && !update_.unitPort->empty() && info.port == *update_.unitPort &&
      DepartureExpected() && (error == EACCES || error == EPERM || error == EBUSY)) {
    unitOpenError_ = error;
    unitOpenErrorPath_ = info.path;
  } else {
    NoteOpenError(info, error);
  }
  emit deviceOpenFailed(info, error);
}

void UpdateEngine::NoteOpenError(const hid::HidDeviceInfo& info, int error) {
  QTimer::singleShot(0, this, [this, path = info.path, error] { TellOpenError(path, error); });
}

void UpdateEngine::TellOpenError(const std::string& path, int error) {
  if (error == EBUSY) {
    // Another program holds the device (its claim): told once each time the device is found
    // so; the controller offers it again at every scan and it is taken once let go.
    ShowMessage(MessageDialogs::Kind::Error,
                QString::fromLatin1(texts::kInUse).arg(QString::fromStdString(path)));
    return;
  }
  if (error != EACCES && error != EPERM) {
    return;
  }
  if (openErrorShown_) {
    return;
  }
  openErrorShown_ = true;
  ShowMessage(MessageDialogs::Kind::Error,
              QString::fromLatin1(texts::kPermissionDenied).arg(QString::fromStdString(path)));
}

}  // namespace varnel::engine
