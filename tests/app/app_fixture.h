// Shared fixture of the window tests: an offscreen QApplication, a virtual HID bus, a dialog
// fake that records every message and answers OK at once, the window built on them with small
// payload tables, and helpers that run the event loop until something has happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

  // Builds the window (once per test) on the fixture's bus and dialogs. With `allowSynthetic`
  // false it behaves as the program does on a real bus.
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

  // Reports written to bare devices, in order (any thread appends; read after RunUntil).
  std::vector<std::vector<std::uint8_t>> Writes() const;
  std::size_t WriteCount() const;

  hid::VirtualBus bus;
  RecordingDialogs dialogs;
  std::unique_ptr<sim::SimDevice> sim;  // goes after the window, before the bus
  std::unique_ptr<app::TfmIsp> window;

 private:
  WrittenReports written_;
};

}  // namespace varnel::testing
