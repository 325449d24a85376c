// The fixture of the engine's tests: a Qt core application (no widgets), the virtual bus, the
// dialog fake, and the engine built on them with the small payload tables.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <gtest/gtest.h>

#include "engine/update_engine.h"
#include "hid/virtual_bus.h"
#include "sim/sim_device.h"
#include "tests/common/event_loop.h"
#include "tests/common/update_fixtures.h"
#include "usb/lusb_proc.h"

namespace varnel::testing {

class EngineFixture : public ::testing::Test {
 protected:
  static constexpr std::uint16_t kVendor = 0x0168;
  static constexpr std::uint16_t kRunProduct = 0x0821;
  static constexpr std::uint16_t kUpdateProduct = 0x0904;

  ~EngineFixture() override {
    DestroyEngine();
    sim.reset();
  }

  // Destroys the engine (before the bus and the devices go).
  void DestroyEngine() {
    if (updateEngine) {
      updateEngine->Shutdown();
    }
    updateEngine.reset();
    QCoreApplication::processEvents();  // queued calls of the destroyed engine run out
  }

  // The engine (once per test, or again after DestroyEngine). With `allowSynthetic` false it
  // behaves as the program does on a real bus.
  engine::UpdateEngine& MakeEngine(const images::ImageTables* tables = &SmallTables(),
                                   bool allowSynthetic = true) {
    engine::EngineSetup setup;
    setup.bus = &bus;
    setup.tables = tables;
    setup.dialogs = &dialogs;
    setup.allowSyntheticPayloads = allowSynthetic;
    updateEngine = std::make_unique<engine::UpdateEngine>(setup);
    return *updateEngine;
  }

  // The simulated device, plugged in (run mode, or its updater with `inUpdater`).
  sim::SimDevice& PlugSim(bool inUpdater = false, sim::SimConfig config = {}) {
    config.startInUpdater = inUpdater;
    sim = std::make_unique<sim::SimDevice>(bus, config);
    sim->PlugIn();
    return *sim;
  }

  // A bare virtual device with the given identity, plugged in (it answers nothing); the reports
  // written to it are kept in Writes (report id first).
  std::shared_ptr<hid::VirtualDevice> PlugDevice(std::uint16_t productId,
                                                 std::uint16_t vendorId = kVendor) {
    return written_.Plug(bus, vendorId, productId);
  }
  std::vector<std::vector<std::uint8_t>> Writes() const { return written_.Reports(); }
  std::size_t WriteCount() const { return written_.Count(); }

  // Gives a command the way a front end's button does: only while the engine offers it.
  static bool Press(engine::UpdateEngine& e, bool engine::Offers::*offer,
                    void (engine::UpdateEngine::*command)()) {
    if (!(e.CurrentOffers().*offer)) {
      return false;
    }
    (e.*command)();
    return true;
  }

  // The state the engine is in when nothing runs: no channel, grey, "Disconnect".
  static void ExpectIdle(const engine::UpdateEngine& e) {
    EXPECT_EQ(e.usbProc, nullptr);
    EXPECT_EQ(e.StatusBarColor(), engine::StatusColor::clBtnFace);
    EXPECT_EQ(e.StatusText(), QStringLiteral("Disconnect"));
    EXPECT_EQ(e.ispStep, 1);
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

 private:
  WrittenReports written_;
};

}  // namespace varnel::testing
