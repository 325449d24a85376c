// Shared fixture of the window tests: an offscreen QApplication, a virtual HID bus, a dialog
// fake that records every message and answers OK at once, the window built on them with small
// payload tables (and, where a test needs time to pass, timers it moves on by hand), the engine's
// outcomes as they come, and helpers that run the event loop until something has happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "app/message_dialogs.h"
#include "app/tfm_isp.h"
#include "hid/virtual_bus.h"
#include "images/images.h"
#include "sim/sim_device.h"
#include "tests/common/event_loop.h"
#include "tests/common/manual_timers.h"
#include "tests/common/update_fixtures.h"

class QApplication;

namespace varnel::testing {

inline constexpr std::uint16_t kVendor = 0x0168;
inline constexpr std::uint16_t kRunProduct = 0x0821;
inline constexpr std::uint16_t kUpdateProduct = 0x0904;

// The one application object of the test program (offscreen, does not quit when a window
// closes). Safe to call any number of times.
QApplication& TestApp();

class AppFixture : public ::testing::Test {
 protected:
  AppFixture();
  ~AppFixture() override;

  struct WindowOptions {
    const images::ImageTables* tables = &SmallTables();
    // False: the window behaves as the program does on a real bus.
    bool allowSynthetic = true;
    // The engine's timers the test moves on by hand (timers->Fire, Advance); empty: all of
    // Qt's own.
    std::set<std::string> manualTimers;
  };

  // Builds the window (once per test, or again after DestroyWindow) on the fixture's bus and
  // dialogs; `outcomes` collects its engine's outcomes from then on.
  app::TfmIsp& MakeWindow(const WindowOptions& options);
  app::TfmIsp& MakeWindow(const images::ImageTables* tables = &SmallTables(),
                          bool allowSynthetic = true);
  // Destroys the window (before the bus and the devices go).
  void DestroyWindow();

  // A bare virtual device with the given identity, plugged in; its written reports are kept
  // in `writes` (report id first).
  std::shared_ptr<hid::VirtualDevice> PlugDevice(std::uint16_t productId,
                                                 std::uint16_t vendorId = kVendor);
  // The simulated device, plugged in (run mode, or its updater with `inUpdater`). The config's
  // startInUpdater is set from `inUpdater`.
  sim::SimDevice& PlugSim(bool inUpdater = false, sim::SimConfig config = {});
  // Waits until the window holds a device and panel 1 shows `panel1`.
  bool WaitForPanel1(const QString& panel1, int timeoutMs = 5000);
  // Waits until the engine is in `phase`.
  bool WaitForPhase(engine::Phase phase, int timeoutMs = 20000);
  // Waits until the engine has reported `count` outcomes in all.
  bool WaitForOutcomes(std::size_t count = 1, int timeoutMs = 20000);
  // The outcomes that were ok.
  int OkOutcomes() const;

  // Reports written to bare devices, in order (any thread appends; read after RunUntil).
  std::vector<std::vector<std::uint8_t>> Writes() const;
  std::size_t WriteCount() const;

  hid::VirtualBus bus;
  RecordingDialogs dialogs;
  std::unique_ptr<ManualTimers> timers;  // outlives the window
  std::unique_ptr<sim::SimDevice> sim;   // goes after the window, before the bus
  std::unique_ptr<app::TfmIsp> window;
  std::vector<engine::UpdateOutcome> outcomes;  // of the window's engine, in order

 private:
  WrittenReports written_;
};

}  // namespace varnel::testing
