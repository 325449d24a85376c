// The window on the real backend (HidapiBus) with simulated devices behind emulated hidraw
// nodes: the fixture of the kernel suite's update tests.
#pragma once

#include "tests/kernel/kernel_bridge.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <gtest/gtest.h>

#include "app/tfm_isp.h"
#include "hid/hidapi_bus.h"
#include "images/images.h"
#include "sim/sim_device.h"
#include "tests/app/app_fixture.h"
#include "tests/app/workflow_fixture.h"

namespace varnel::testing {

class KernelFixture : public ::testing::Test {
 protected:
  KernelFixture() { TestApp(); }
  ~KernelFixture() override {
    if (window) window->Shutdown();  // a subclass's overrides stay until the threads are gone
    window.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    sims.clear();
    hidapi.reset();
  }

  app::TfmIsp& MakeWindow(const images::ImageTables* tables = &SmallTables(),
                          hid::HidapiBus::HotPlug hotPlug = hid::HidapiBus::HotPlug::Watch) {
    hidapi = std::make_unique<hid::HidapiBus>(0x0168, hotPlug);
    app::TfmIspSetup setup;
    setup.bus = hidapi.get();
    setup.tables = tables;
    setup.dialogs = &dialogs;
    window = std::make_unique<app::TfmIsp>(setup);
    QObject::connect(window->engine.get(), &engine::UpdateEngine::programOk, [this] { ++programOks; });
    QObject::connect(window->engine.get(), &engine::UpdateEngine::hidLogLine,
                     [this](const QString& line) { logLines << line; });
    return *window;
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
  // Waits for the count-th " Program OK !! ", or until an error dialog ends the wait early.
  bool WaitForProgramOk(int count = 1, int timeoutMs = 20000) {
    const auto error = [&] {
      for (const auto& e : dialogs.entries) {
        if (e.kind == engine::MessageDialogs::Kind::Error) return true;
      }
      return false;
    };
    RunUntil([&] { return programOks >= count || error(); }, timeoutMs);
    return programOks >= count;
  }
  // For failure messages: the dialogs so far, where the window is and what the devices got.
  std::string State() const {
    std::string text = "dialogs: " + dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
    if (window) {
      text += "; panel 1: " + window->Panel1().toStdString() +
              "; step: " + window->engine->StepCaption().toStdString() +
              "; ispStep " + std::to_string(window->engine->ispStep) + ", phase " +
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

  // What a completed update leaves on `device` and in the window.
  void ExpectDeviceUpdated(const sim::SimDevice& device, const images::ImageTables& tables) {
    ASSERT_NO_FATAL_FAILURE(ExpectImagesOnDevice(device, tables));
    EXPECT_TRUE(RunUntil([&] { return device.DspRunning(); }, 3000));
    EXPECT_EQ(window->engine->scrambleKey, device.DeviceKey());
    EXPECT_EQ(window->engine->CurrentPhase(), engine::Phase::Idle);
    EXPECT_TRUE(device.Refusals().empty()) << device.Refusals().front().reason;
  }

  HidrawBridge bridge;  // outlives everything below
  std::unique_ptr<hid::HidapiBus> hidapi;
  RecordingDialogs dialogs;
  std::vector<std::unique_ptr<sim::SimDevice>> sims;
  std::unique_ptr<app::TfmIsp> window;
  int programOks = 0;
  QStringList logLines;  // the window's HID log, every line
};

}  // namespace varnel::testing
