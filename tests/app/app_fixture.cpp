/*
 * Builds and tears down what a window test needs. The application is created by the first fixture
 * and shared by later ones, while bus, window and simulated device belong to one test. Teardown
 * runs from the window down to the device, so the window's threads end while the device still
 * exists.
 */
#include "tests/app/app_fixture.h"

#include <QApplication>
#include <QCoreApplication>

namespace varnel::testing {

QApplication& TestApp() {
  static QApplication* app = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps referring to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "app_tests";
    static char* argv[] = {name, nullptr};
    auto* created = new QApplication(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return created;
  }();
  return *app;
}

AppFixture::AppFixture() { TestApp(); }

AppFixture::~AppFixture() {
  DestroyWindow();
  sim.reset();
}

app::TfmIsp& AppFixture::MakeWindow(const images::ImageTables* tables, bool allowSynthetic) {
  app::TfmIspSetup setup;
  setup.bus = &bus;
  setup.tables = tables;
  setup.dialogs = &dialogs;
  setup.allowSyntheticPayloads = allowSynthetic;
  window = std::make_unique<app::TfmIsp>(setup);
  return *window;
}

// Does nothing harmful without a window, so a test may call it before the destructor does.
void AppFixture::DestroyWindow() {
  if (window) {
    window->Shutdown();  // a subclass's overrides stay in place until the threads are gone
  }
  window.reset();
  // Let deferred deletions and queued calls of the destroyed window run out.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

std::shared_ptr<hid::VirtualDevice> AppFixture::PlugDevice(std::uint16_t productId,
                                                           std::uint16_t vendorId) {
  return written_.Plug(bus, vendorId, productId);
}

sim::SimDevice& AppFixture::PlugSim(bool inUpdater, sim::SimConfig config) {
  config.startInUpdater = inUpdater;
  sim = std::make_unique<sim::SimDevice>(bus, config);
  sim->PlugIn();
  return *sim;
}

bool AppFixture::WaitForPanel1(const QString& panel1, int timeoutMs) {
  // Without a window the condition stays false and the wait runs into its timeout.
  return RunUntil([&] { return window && window->Panel1() == panel1; }, timeoutMs);
}

std::vector<std::vector<std::uint8_t>> AppFixture::Writes() const {
  return written_.Reports();
}

std::size_t AppFixture::WriteCount() const {
  return written_.Count();
}

}  // namespace varnel::testing
