// The Varnel units on the bus, as a station sees them before it gives each one an engine of its
// own: every Varnel device on the allowed USB ports, listed as the bus lists it, none of them
// opened. It tells when the list changes (a unit plugged in, pulled out, or changing identity
// as it resets).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QObject>

#include "engine/update_engine.h"
#include "hid/hid_bus.h"

namespace varnel::hid {
class HidController;
}

namespace varnel::engine {

class UnitWatcher : public QObject {
  Q_OBJECT

 public:
  // `ports`: the USB ports to watch (empty: every port). The first list comes from the event
  // loop, like an engine's.
  UnitWatcher(hid::HidBus& bus, std::vector<std::string> ports, QObject* parent = nullptr);
  ~UnitWatcher() override;
  UnitWatcher(const UnitWatcher&) = delete;
  UnitWatcher& operator=(const UnitWatcher&) = delete;

  // The Varnel devices on the watched ports now, in bus order (their node, port and identity).
  const std::vector<DeviceIdentity>& Units() const { return units_; }
  // Whether a Varnel device is on `port` now.
  bool Occupied(const std::string& port) const;

 signals:
  void unitsChanged();

 private:
  class Events;
  void Scan();

  std::vector<DeviceIdentity> units_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<hid::HidController> controller_;  // created last, destroyed first
};

}  // namespace varnel::engine
