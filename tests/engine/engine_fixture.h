// The fixture of the engine's tests: a Qt core application (no widgets), the virtual bus, the
// dialog fake, and the engine built on them with the small payload tables.
#pragma once

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "engine/update_engine.h"
#include "hid/virtual_bus.h"
#include "sim/sim_device.h"
#include "tests/common/event_loop.h"
#include "tests/common/update_fixtures.h"

namespace varnel::testing {

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kVendor = 0x0168;
  static constexpr std::uint16_t kRunProduct = 0x0821;
  static constexpr std::uint16_t kUpdateProduct = 0x0904;

  ~EngineFixture() override {
    if (updateEngine) {
      updateEngine->Shutdown();  // before the bus and the devices go
    }
    updateEngine.reset();
    sim.reset();
  }

  engine::UpdateEngine& MakeEngine() {
    engine::EngineSetup setup;
    setup.bus = &bus;
    setup.tables = &SmallTables();
    setup.dialogs = &dialogs;
    updateEngine = std::make_unique<engine::UpdateEngine>(setup);
    return *updateEngine;
  }

  // The simulated device, plugged in (run mode, or its updater with `inUpdater`).
  sim::SimDevice& PlugSim(bool inUpdater = false) {
    sim::SimConfig config;
    config.startInUpdater = inUpdater;
    sim = std::make_unique<sim::SimDevice>(bus, config);
    sim->PlugIn();
    return *sim;
  }

  // A bare virtual device with the given identity, plugged in (it answers nothing).
  std::shared_ptr<hid::VirtualDevice> PlugDevice(std::uint16_t productId) {
    auto device = std::make_shared<hid::VirtualDevice>(kVendor, productId);
    bus.Plug(device);
    return device;
  }

  // Waits until the engine holds a device in `state`.
  bool WaitForConnection(engine::ConnectionState state, int timeoutMs = 5000) {
    return RunUntil(
        [&] {
          return updateEngine && updateEngine->hidDevice != nullptr &&
                 updateEngine->connectionState == state;
        },
        timeoutMs);
  }

  hid::VirtualBus bus;
  RecordingDialogs dialogs;
  std::unique_ptr<sim::SimDevice> sim;  // goes after the engine, before the bus
  std::unique_ptr<engine::UpdateEngine> updateEngine;
};

}  // namespace varnel::testing
