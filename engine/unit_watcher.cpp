/*
 * Keeps a list of the matching devices on the bus and signals when it changes. The controller
 * reports a change through Events, which runs Scan(); the enumeration there fills Events::listing
 * through OnEnumerate(), and the result is compared with units_. The port filter sits in the
 * controller.
 */
#include "engine/unit_watcher.h"

#include <algorithm>
#include <utility>

#include "hid/hid_controller.h"
#include "protocol/device.h"

namespace varnel::engine {

// The controller's events: the list is read at each change; nothing is ever lent.
class UnitWatcher::Events : public hid::HidControllerEvents {
 public:
  explicit Events(UnitWatcher& watcher) : w_(watcher) {}
  void OnDeviceChange() override { w_.Scan(); }
  bool OnEnumerate(hid::HidDevice* device, int /*index*/) override {
    if (device != nullptr && device::IsVarnel(device->VendorID(), device->ProductID())) {
      // The identity holds its own strings, so the list doesn't depend on the device object. The
      // updater flag makes a mode change count even at the same path and port.
      listing.push_back(DeviceIdentity{device->Path(), device->Port(),
                                       device->ProductID() == device::kUpdaterProductId});
    }
    return true;
  }
  void OnDeviceUnplug(hid::HidDevice* /*device*/) override {}
  void OnDeviceData(hid::HidDevice* /*device*/, std::uint8_t /*reportId*/,
                    const std::uint8_t* /*data*/, std::uint16_t /*size*/,
                    std::chrono::steady_clock::time_point /*arrival*/,
                    std::chrono::steady_clock::time_point /*latest*/) override {}
  void OnDeviceDataError(hid::HidDevice* /*device*/, std::uint32_t /*error*/) override {}
  // A departure is reported through OnDeviceChange as well.
  void OnSystemDeviceChange() override {}

  std::vector<DeviceIdentity> listing;

 private:
  UnitWatcher& w_;
};

UnitWatcher::UnitWatcher(hid::HidBus& bus, std::vector<std::string> ports, QObject* parent)
    : QObject(parent), events_(std::make_unique<Events>(*this)) {
  hid::HidController::DeviceFilter filter;
  if (!ports.empty()) {
    // The filter owns the ports, as it is used after the constructor returns.
    filter = [ports = std::move(ports)](const hid::HidDeviceInfo& info) {
      return std::find(ports.begin(), ports.end(), info.port) != ports.end();
    };
  }
  controller_ = std::make_unique<hid::HidController>(bus, *events_, device::kVendorId,
                                                     std::move(filter));
}

// The controller refers to events_, whose callbacks use this object, so it goes first.
UnitWatcher::~UnitWatcher() { controller_.reset(); }

bool UnitWatcher::Occupied(const std::string& port) const {
  return std::any_of(units_.begin(), units_.end(),
                     [&](const DeviceIdentity& unit) { return unit.port == port; });
}

void UnitWatcher::Scan() {
  events_->listing.clear();
  controller_->Enumerate();
  // Order counts: the same units listed differently are a change.
  if (events_->listing != units_) {
    // Swapped before the signal, so a slot calling Units() sees the new list.
    units_.swap(events_->listing);
    emit unitsChanged();
  }
}

}  // namespace varnel::engine
