// varnel-update-demo: the varnel-update window on the virtual HID bus with the simulated device
// plugged in; with --headless it runs one flow (or several) by itself and reports the result in
// a transcript on standard output.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "app/diag_windows.h"
#include "app/message_dialogs.h"
#include "app/platform_noise.h"
#include "app/programs/demo_options.h"
#include "app/tfm_isp.h"
#include "engine/update_engine.h"
#include "app/programs/update_follower.h"
#include "hid/virtual_bus.h"
#include "images/images.h"
#include "sim/sim_device.h"

namespace {

using varnel::app::MessageDialogs;
using varnel::app::TfmIsp;
using varnel::engine::UpdateEngine;
namespace demo = varnel::app::demo;
namespace images = varnel::images;
namespace sim = varnel::sim;

// One line per event: milliseconds since start with three decimals, a blank, the event.
class Transcript {
 public:
  Transcript() { clock_.start(); }
  void Line(const QString& text) {
    const double ms = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
    const QByteArray line = QByteArray::number(ms, 'f', 3) + ' ' + text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fflush(stdout);
  }

 private:
  QElapsedTimer clock_;
};

// Every dialog goes into the transcript; headless it is answered OK at once, in a window it is
// shown as the program shows it.
class DemoDialogs : public MessageDialogs {
 public:
  DemoDialogs(Transcript& transcript, bool headless) : transcript_(transcript), headless_(headless) {}
  void SetParent(QWidget* parent) { real_.SetParent(parent); }

  void Show(Kind kind, const QString& text) override {
    transcript_.Line(QStringLiteral("dialog %1: \"%2\"").arg(QLatin1String(varnel::app::KindName(kind)), text));
    if (!headless_) {
      real_.Show(kind, text);
    }
  }

 private:
  Transcript& transcript_;
  bool headless_;
  varnel::app::QtMessageDialogs real_;
};

// First offset at which `device` differs from image[0 .. length), or -1 when equal. A device
// memory that ends early differs at its end.
long long FirstDifference(const std::vector<std::uint8_t>& device, std::size_t base,
                          const std::uint8_t* image, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    if (base + i >= device.size() || device[base + i] != image[i]) {
      return static_cast<long long>(i);
    }
  }
  return -1;
}

// Drives the flows of a headless (or --action) run: presses the button once the engine offers
// it, follows the flow to its outcome, verifies what the device holds, repeats, decides the
// result.
class Runner : public QObject {
 public:
  Runner(const demo::Options& options, TfmIsp& window, sim::SimDevice& device,
         Transcript& transcript, const images::ImageTables& tables)
      : options_(options),
        window_(window),
        device_(device),
        transcript_(transcript),
        tables_(tables),
        follower_(*window.engine, Offer(options.action),
                  varnel::app::UpdateFollower::Callbacks{
                      nullptr, [this] { Button()->click(); /* as a user presses it */ },
                      nullptr,  // the transcript's progress lines follow the engine in every mode
                      [this](const varnel::engine::UpdateOutcome& outcome) { FlowEnded(outcome); }}) {
    deadline_.setSingleShot(true);
    deadline_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&deadline_, &QTimer::timeout, this, [this] { TimedOut(); });
  }

  bool Finished() const { return finished_; }
  bool Ok() const { return ok_; }

  void Begin() { NextUpdate(); }

  void Fail(const QString& reason) {
    if (finished_) {
      return;
    }
    Finish(false, reason);
  }

 private:
  static varnel::app::UpdateFollower::Offer Offer(demo::Action action) {
    switch (action) {
      case demo::Action::Start:
        return &varnel::engine::Offers::start;
      case demo::Action::Mcu:
        return &varnel::engine::Offers::mcu;
      case demo::Action::Security:
        return &varnel::engine::Offers::security;
      case demo::Action::Dsp:
        return &varnel::engine::Offers::dsp;
    }
    return &varnel::engine::Offers::start;
  }

  QPushButton* Button() const {
    switch (options_.action) {
      case demo::Action::Start:
        return window_.btnStartProgram;
      case demo::Action::Mcu:
        return window_.bnMcuProgram;
      case demo::Action::Security:
        return window_.bnSecurity;
      case demo::Action::Dsp:
        return window_.bnDspPorgram;
    }
    return window_.btnStartProgram;
  }

  void NextUpdate() {
    ++iteration_;
    updateOpen_ = true;
    deadline_.start(options_.timeoutSeconds * 1000);
    follower_.Arm();
  }

  void FlowEnded(const varnel::engine::UpdateOutcome& outcome) {
    if (!updateOpen_ || finished_) {
      return;
    }
    if (!outcome.ok()) {
      // The flow has stopped at the failing step.
      const QString reason =
          outcome.text.isEmpty()
              ? QStringLiteral("the flow ended %1 (%2)")
                    .arg(QLatin1String(varnel::engine::OutcomeName(outcome.kind)),
                         QLatin1String(varnel::engine::ReasonName(outcome.reason)))
              : QStringLiteral("error dialog \"%1\"").arg(outcome.text);
      QTimer::singleShot(0, this, [this, reason] { EndUpdate(false, reason); });
      return;
    }
    Verify();
  }

  void Verify() {
    if (finished_) {
      return;
    }
    bool good = true;
    const bool mcuProgrammed =
        options_.action == demo::Action::Start || options_.action == demo::Action::Mcu;
    std::vector<std::uint8_t> buffer(images::kImageBufferSize);
    if (mcuProgrammed) {
      const images::HexLoadResult loaded = images::LoadHexImage(
          tables_.mcuHexLines, buffer.data(), buffer.size(), images::kMcuMaxBytes);
      const std::size_t length = std::min<std::size_t>(
          loaded.imageLength > 0 ? static_cast<std::size_t>(loaded.imageLength) : 0,
          buffer.size());
      const long long at =
          FirstDifference(device_.McuFlash(), device_.StartAddress(), buffer.data(), length);
      if (at < 0) {
        transcript_.Line(QStringLiteral("device: mcu flash verified (%1 bytes)").arg(length));
      } else {
        transcript_.Line(QStringLiteral("device: mcu flash MISMATCH at %1").arg(at));
        good = false;
      }
    }
    std::fill(buffer.begin(), buffer.end(), std::uint8_t{0});
    const std::int32_t dspLength =
        images::BuildDspImage(tables_.dspProgramWords, buffer.data(), buffer.size());
    const std::size_t length = dspLength > 0 ? static_cast<std::size_t>(dspLength) : 0;
    const long long at = FirstDifference(device_.DspMemory(), 0, buffer.data(), length);
    if (dspLength > 0 && at < 0) {
      transcript_.Line(QStringLiteral("device: dsp program verified (%1 bytes)").arg(length));
    } else {
      transcript_.Line(QStringLiteral("device: dsp program MISMATCH at %1").arg(at < 0 ? 0 : at));
      good = false;
    }
    EndUpdate(good,
              good ? QString() : QStringLiteral("the device does not hold the built-in images"));
  }

  // One update has ended: its result line, then the next update or the end of the run. After a
  // failure the device is unplugged and plugged in again, as a user would, and comes back sound
  // (the faults are for the first update); the next update starts once the window offers it.
  void EndUpdate(bool ok, const QString& reason) {
    if (finished_ || !updateOpen_) {
      return;
    }
    updateOpen_ = false;
    follower_.Disarm();
    deadline_.stop();
    if (iteration_ >= options_.repeat) {
      Finish(ok, reason);
      return;
    }
    PrintResult(ok, reason);
    if (ok) {
      NextUpdate();
      return;
    }
    QTimer::singleShot(500, this, [this] {
      transcript_.Line(QStringLiteral("device: unplugged"));
      device_.Unplug();
      device_.ClearFaults();
      QTimer::singleShot(1000, this, [this] {
        transcript_.Line(QStringLiteral("device: plugged in"));
        device_.PlugIn();
        NextUpdate();
      });
    });
  }

  void PrintResult(bool ok, const QString& reason) {
    const QString prefix =
        options_.repeat > 1
            ? QStringLiteral("update %1 of %2: ").arg(iteration_).arg(options_.repeat)
            : QString();
    transcript_.Line(ok ? QStringLiteral("result: ok")
                        : QStringLiteral("result: failed (%1)").arg(prefix + reason));
  }

  void TimedOut() {
    if (finished_) {
      return;
    }
    QString reason;
    if (follower_.Armed()) {
      reason = QStringLiteral("no device with an enabled \"%1\" button within %2 s")
                   .arg(Button()->text())
                   .arg(options_.timeoutSeconds);
    } else {
      reason = QStringLiteral("the %1 flow did not end within %2 s")
                   .arg(QLatin1String(demo::ActionName(options_.action)))
                   .arg(options_.timeoutSeconds);
    }
    EndUpdate(false, reason);
  }

  void Finish(bool ok, const QString& reason) {
    finished_ = true;
    ok_ = ok;
    follower_.Disarm();
    deadline_.stop();
    PrintResult(ok, reason);
    if (options_.headless) {
      QTimer::singleShot(0, qApp, [] { QApplication::exit(0); });
    }
  }

  const demo::Options& options_;
  TfmIsp& window_;
  sim::SimDevice& device_;
  Transcript& transcript_;
  const images::ImageTables& tables_;
  varnel::app::UpdateFollower follower_;
  QTimer deadline_;
  int iteration_ = 0;
  bool updateOpen_ = false;  // from the start of an update until its result line
  bool finished_ = false;
  bool ok_ = false;
};

// Runs `onClose` when the watched window is asked to close, before the window's own close
// handling has reset anything.
class CloseWatch : public QObject {
 public:
  explicit CloseWatch(std::function<void()> onClose) : onClose_(std::move(onClose)) {}
  bool eventFilter(QObject* /*watched*/, QEvent* event) override {
    if (event->type() == QEvent::Close) {
      onClose_();
    }
    return false;
  }

 private:
  std::function<void()> onClose_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  demo::Options options;
  std::string error;
  if (!demo::ParseOptions(args, &options, &error)) {
    std::cerr << "varnel-update-demo: " << error << "\n";
    return 2;
  }
  if (options.help) {
    std::cout << demo::HelpText();
    return 0;
  }
  if (options.headless) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  varnel::app::LeaveOutPlatformNoise();
  // Qt's own event loop keeps the reply gate's precise timers on time; the GLib loop lets them
  // fire about a millisecond late, which adds up over a thousand packets.
  qputenv("QT_NO_GLIB", "1");
  Transcript transcript;
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("varnel-update-demo"));
  if (options.headless) {
    QApplication::setQuitOnLastWindowClosed(false);
  }

  const images::ImageTables& tables = images::BuiltinTables();
  varnel::hid::VirtualBus bus;
  sim::SimConfig config;
  config.zeroLatency = options.zeroLatency;
  config.startInUpdater = options.updateMode;
  sim::SimDevice device(bus, config);
  for (const std::string& fault : options.faults) {
    if (!device.AddFault(fault, &error)) {
      std::cerr << "varnel-update-demo: --fault=" << fault << ": " << error << "\n";
      return 2;
    }
  }
  device.PlugIn();

  DemoDialogs dialogs(transcript, options.headless);
  varnel::app::TfmIspSetup setup;
  setup.bus = &bus;
  setup.tables = &tables;
  setup.dialogs = &dialogs;
  setup.allowSyntheticPayloads = true;  // the device is simulated
  auto window = std::make_unique<TfmIsp>(setup);
  dialogs.SetParent(window.get());
  // The transcript follows the engine: what it holds, its HID log, its progress.
  UpdateEngine* engine = window->engine.get();
  QString panel1 = varnel::engine::ConnectionText(engine->Connection());
  transcript.Line(QStringLiteral("panel1: ") + panel1);
  QObject::connect(engine, &UpdateEngine::connectionChanged, window.get(),
                   [&transcript, &panel1](varnel::engine::ConnectionState state) {
                     const QString text = varnel::engine::ConnectionText(state);
                     if (text != panel1) {
                       panel1 = text;
                       transcript.Line(QStringLiteral("panel1: ") + text);
                     }
                   });
  if (options.hidLog) {
    QObject::connect(engine, &UpdateEngine::hidLogLine, window.get(),
                     [&transcript](const QString& line) { transcript.Line(line); });
  }
  // Progress at each tenth of the MCU image and of the DSP download.
  varnel::app::ProgressLines progress;
  QObject::connect(engine, &UpdateEngine::phaseProgressChanged, window.get(),
                   [&, engine](const varnel::engine::PhaseProgress& value) {
                     const varnel::app::ProgressLines::Line line =
                         progress.Update(engine->CurrentPhase(), value);
                     if (line.what != nullptr) {
                       transcript.Line(QStringLiteral("progress: %1 %2%")
                                           .arg(QLatin1String(line.what))
                                           .arg(line.percent));
                     }
                   });

  const bool screenshot = !options.screenshot.empty();
  const bool automatic = !screenshot && (options.headless || options.actionGiven);
  std::unique_ptr<Runner> runner;
  if (automatic) {
    runner = std::make_unique<Runner>(options, *window, device, transcript, tables);
  }

  // By hand: ok only when an update (or a DSP download) ran to its end, none failed, and none
  // was still running when the window was closed.
  int flowsEnded = 0;
  std::optional<std::string> firstFailure;
  bool closedDuringUpdate = false;
  CloseWatch closeWatch([&] { closedDuringUpdate = closedDuringUpdate || demo::UpdateUnderWay(*window); });
  if (!automatic && !screenshot) {
    window->installEventFilter(&closeWatch);
    QObject::connect(engine, &UpdateEngine::updateEnded, window.get(),
                     [&](const varnel::engine::UpdateOutcome& outcome) {
                       if (outcome.ok()) {
                         ++flowsEnded;
                       } else if (outcome.kind == varnel::engine::OutcomeKind::Failed &&
                                  !firstFailure) {
                         firstFailure = outcome.text.toStdString();
                       }
                     });
  }

  window->show();
  if (options.diagnostics) {
    // Once the window manager has framed the main window (or after a second without a frame),
    // so that the windows beside it are placed by its real frame: the HID data window on its
    // right, the program data window on its left (centred on it, it would hide it).
    auto* framed = new QTimer(window.get());
    QObject::connect(framed, &QTimer::timeout, window.get(), [&window, framed, ticks = 0]() mutable {
      TfmIsp& w = *window;
      if (w.frameGeometry() == w.geometry() && ++ticks < 50) {
        return;
      }
      framed->stop();
      w.HidData1Click();
      QWidget& listing = *w.fmProgData;
      const QRect outer = w.frameGeometry();
      const QRect desk = w.screen() != nullptr ? w.screen()->availableGeometry() : outer;
      const QSize frame = listing.size() + outer.size() - w.size();
      const QPoint place(std::max(outer.x() - 10 - frame.width(), desk.left()),
                         std::max(std::min(outer.y(), desk.bottom() + 1 - frame.height()), desk.top()));
      listing.setGeometry(QRect(place + w.geometry().topLeft() - outer.topLeft(), listing.size()));
      listing.show();  // not modal, so the flow goes on
    });
    framed->start(20);
  }
  if (runner) {
    QTimer::singleShot(0, runner.get(), [&runner] { runner->Begin(); });
  }
  int screenshotCode = 0;
  if (screenshot) {
    // Once the device is in and the window has settled, grab it as the screen shows it.
    const auto grab = [&] {
      QTimer::singleShot(200, window.get(), [&] {
        const bool saved = window->grab().save(QString::fromStdString(options.screenshot), "PNG");
        transcript.Line(saved ? QStringLiteral("result: ok")
                              : QStringLiteral("result: failed (cannot write %1)")
                                    .arg(QString::fromStdString(options.screenshot)));
        screenshotCode = saved ? 0 : 1;
        QApplication::exit(0);
      });
    };
    auto grabbed = std::make_shared<bool>(false);
    const auto once = [grab, grabbed] {
      if (!*grabbed) {
        *grabbed = true;
        grab();
      }
    };
    QObject::connect(engine, &UpdateEngine::deviceHeld, window.get(),
                     [once](const varnel::engine::DeviceIdentity&) { once(); });
    if (engine->HeldDevice()) {
      once();
    }
  }

  int code = 0;
  try {
    QApplication::exec();
  } catch (const std::exception& e) {
    std::cerr << "varnel-update-demo: " << e.what() << "\n";
    code = 1;
  }
  if (runner) {
    if (!runner->Finished()) {
      runner->Fail(QStringLiteral("the window was closed before the flow ended"));
    }
    code = (code == 0 && runner->Ok()) ? 0 : 1;
  } else if (screenshot) {
    code = screenshotCode;
  } else {
    const QString failure = QString::fromStdString(demo::ManualRunFailure(
        firstFailure,
        closedDuringUpdate, flowsEnded));
    transcript.Line(failure.isEmpty() ? QStringLiteral("result: ok")
                                      : QStringLiteral("result: failed (%1)").arg(failure));
    code = failure.isEmpty() ? 0 : 1;
  }
  // Threads stopped and observers (the transcript's handlers, which use `window`) cut off before
  // any part of the window goes.
  window->Shutdown();
  runner.reset();
  window.reset();  // before the device and the bus
  return code;
}
