// The window on the real backend (HidapiBus) with simulated devices behind emulated hidraw
// nodes: the fixture of the kernel suite's update tests. The window and its engine are followed
// as any view follows them: the dialogs, the engine's getters and its outcomes.
#pragma once

#include "tests/kernel/kernel_bridge.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "app/tfm_isp.h"
#include "engine/update_engine.h"
#include "hid/hidapi_bus.h"
#include "images/images.h"
#include "sim/sim_device.h"
#include "tests/app/app_fixture.h"
#include "tests/common/manual_timers.h"
#include "tests/common/workflow_helpers.h"

namespace varnel::testing {

class KernelFixture : public ::testing::Test {
 protected:
  KernelFixture() { TestApp(); }
  ~KernelFixture() override {
    if (window) window->Shutdown();  // the threads are gone before the buses go
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    sims.clear();
    windowBus.reset();
    hidapi.reset();
  }

  struct WindowOptions {
    const images::ImageTables* tables = &SmallTables();
    hid::HidapiBus::HotPlug hotPlug = hid::HidapiBus::HotPlug::Watch;
    // Stands between the window and hidapi's bus (it is given that bus), when set.
    std::function<std::unique_ptr<hid::HidBus>(hid::HidBus&)> wrapBus;
    // The engine's timers the test drives by hand (none moves on unless the test says); empty:
    // all of Qt's own.
    std::set<std::string> manualTimers;
  };

  app::TfmIsp& MakeWindow(const WindowOptions& options) {
    hidapi = std::make_unique<hid::HidapiBus>(0x0168, options.hotPlug);
    if (options.wrapBus) windowBus = options.wrapBus(*hidapi);
    app::TfmIspSetup setup;
    setup.bus = windowBus ? windowBus.get() : static_cast<hid::HidBus*>(hidapi.get());
    setup.tables = options.tables;
    setup.dialogs = &dialogs;
    if (!options.manualTimers.empty()) {
      timers = std::make_unique<ManualTimers>(options.manualTimers);
      setup.timers = timers.get();
    }
    window = std::make_unique<app::TfmIsp>(setup);
    QObject::connect(window->engine.get(), &engine::UpdateEngine::updateEnded,
                     [this](const engine::UpdateOutcome& outcome) {
                       outcomes.push_back(outcome);
                       if (outcome.ok()) ++programOks;
                     });
    QObject::connect(window->engine.get(), &engine::UpdateEngine::hidLogLine,
                     [this](const QString& line) { logLines << line; });
    return *window;
  }
  app::TfmIsp& MakeWindow(const images::ImageTables* tables = &SmallTables(),
                          hid::HidapiBus::HotPlug hotPlug = hid::HidapiBus::HotPlug::Watch) {
    WindowOptions options;
    options.tables = tables;
    options.hotPlug = hotPlug;
    return MakeWindow(options);
  }

  // The device as the kernel tests run it: one reply per request. With streamed replies a
  // repeat of the previous reply that the device sends after a request was written but before
  // it received it passes as that request's reply when the window handles it after its gate's
  // tick (on a busy machine, "Get ID Error !!" with the reply to 0x82 taken for 0x83's): the
  // receive gate lets a report through that arrived before the gate was due.
  static sim::SimConfig SingleReplies() {
    sim::SimConfig config;
    config.style = sim::ReportStyle::Single;
    return config;
  }

  // A simulated device on the bridge's bus, plugged in.
  sim::SimDevice& PlugSim(bool inUpdater = false, sim::SimConfig config = SingleReplies()) {
    config.startInUpdater = inUpdater;
    sims.push_back(std::make_unique<sim::SimDevice>(bridge.Bus(), config));
    sims.back()->PlugIn();
    return *sims.back();
  }

  bool WaitForPanel1(const QString& text, int timeoutMs = 5000) {
    return RunUntil([&] { return window && window->Panel1() == text; }, timeoutMs);
  }
  // Waits for the count-th update that ended ok (" Program OK !! "), or until an update that
  // ends otherwise from now on, or an error dialog, ends the wait early.
  bool WaitForProgramOk(int count = 1, int timeoutMs = 20000) {
    const std::size_t from = outcomes.size();
    const auto endedBadly = [&] {
      const bool error = std::any_of(dialogs.entries.begin(), dialogs.entries.end(), [](const auto& e) {
        return e.kind == engine::MessageDialogs::Kind::Error;
      });
      return error || std::any_of(outcomes.begin() + static_cast<std::ptrdiff_t>(from), outcomes.end(),
                                  [](const engine::UpdateOutcome& o) { return !o.ok(); });
    };
    RunUntil([&] { return programOks >= count || endedBadly(); }, timeoutMs);
    return programOks >= count;
  }
  // For failure messages: the dialogs and outcomes so far, where the window is and what the
  // devices got.
  std::string State() const {
    std::string text = "dialogs: " + dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
    text += "; outcomes:";
    for (const engine::UpdateOutcome& o : outcomes) {
      text += std::string(" ") + engine::OutcomeName(o.kind) + "/" + engine::ReasonName(o.reason) +
              " in " + engine::PhaseName(o.phase) + " step " + std::to_string(o.ispStep);
    }
    if (window) {
      text += "; panel 1: " + window->Panel1().toStdString() +
              "; step: " + window->engine->StepCaption().toStdString() + "; ispStep " +
              std::to_string(window->engine->CurrentUpdate().ispStep) + ", phase " +
              engine::PhaseName(window->engine->CurrentPhase());
    }
    for (const auto& sim : sims) {
      const sim::Counters c = sim->GetCounters();
      text += "; device: reports " + std::to_string(c.reports) + ", program packets " +
              std::to_string(c.programPackets) + ", DSP chunks " + std::to_string(c.dspChunks) +
              ", replies " + std::to_string(c.replies) + ", departures " +
              std::to_string(c.departures) + ", refusals " + std::to_string(c.refusals);
    }
    text += "; bridge: to devices " + std::to_string(bridge.ReportsToDevices()) + ", to host " +
            std::to_string(bridge.ReportsToHost());
    text += "; HID log ends:";
    for (qsizetype i = std::max<qsizetype>(0, logLines.size() - 4); i < logLines.size(); ++i) {
      text += "\n  " + logLines[i].left(80).toStdString();
    }
    return text;
  }
  QString DialogTexts() const { return dialogs.Texts().join(QStringLiteral(" | ")); }

  // What a completed update leaves on `device` and in the window. The device unscrambles each
  // DSP chunk with its own key: its DSP program equals the image only when the window's key
  // was the device's.
  void ExpectDeviceUpdated(const sim::SimDevice& device, const images::ImageTables& tables) {
    ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(device, tables));
    EXPECT_TRUE(RunUntil([&] { return device.DspRunning(); }, 3000));
    EXPECT_EQ(window->engine->CurrentPhase(), engine::Phase::Idle);
    EXPECT_TRUE(device.Refusals().empty()) << device.Refusals().front().reason;
    ASSERT_FALSE(outcomes.empty());
    EXPECT_TRUE(outcomes.back().ok()) << State();
  }

  HidrawBridge bridge;  // outlives everything below
  std::unique_ptr<hid::HidapiBus> hidapi;
  std::unique_ptr<hid::HidBus> windowBus;  // WindowOptions::wrapBus
  std::unique_ptr<ManualTimers> timers;    // outlives the window
  RecordingDialogs dialogs;
  std::vector<std::unique_ptr<sim::SimDevice>> sims;
  std::unique_ptr<app::TfmIsp> window;
  std::vector<engine::UpdateOutcome> outcomes;  // every outcome of the window's engine
  int programOks = 0;                           // the outcomes that were ok
  QStringList logLines;  // the window's HID log, every line
};

}  // namespace varnel::testing
