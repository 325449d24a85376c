#include "tests/app/app_fixture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QObject>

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

app::TfmIsp& AppFixture::MakeWindow(const WindowOptions& options) {
  app::TfmIspSetup setup;
  setup.bus = &bus;
  setup.tables = options.tables;
  setup.dialogs = &dialogs;
  setup.allowSyntheticPayloads = options.allowSynthetic;
  if (!options.manualTimers.empty()) {
    timers = std::make_unique<ManualTimers>(options.manualTimers);
    setup.timers = timers.get();
  }
  window = std::make_unique<app::TfmIsp>(setup);
  outcomes.clear();
  QObject::connect(window->engine.get(), &engine::UpdateEngine::updateEnded, window.get(),
                   [this](const engine::UpdateOutcome& o) { outcomes.push_back(o); });
  return *window;
}

app::TfmIsp& AppFixture::MakeWindow(const images::ImageTables* tables, bool allowSynthetic) {
  WindowOptions options;
  options.tables = tables;
  options.allowSynthetic = allowSynthetic;
  return MakeWindow(options);
}

void AppFixture::DestroyWindow() {
  if (window) {
    window->Shutdown();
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

bool AppFixture::WaitForPhase(engine::Phase phase, int timeoutMs) {
  return RunUntil([&] { return window && window->engine->CurrentPhase() == phase; }, timeoutMs);
}

bool AppFixture::WaitForOutcomes(std::size_t count, int timeoutMs) {
  return RunUntil([&] { return outcomes.size() >= count; }, timeoutMs);
}

int AppFixture::OkOutcomes() const {
  int n = 0;
  for (const engine::UpdateOutcome& o : outcomes) {
    n += o.ok() ? 1 : 0;
  }
  return n;
}

std::vector<std::vector<std::uint8_t>> AppFixture::Writes() const {
  return written_.Reports();
}

std::size_t AppFixture::WriteCount() const {
  return written_.Count();
}

}  // namespace varnel::testing
