// Timed harness of the update itself (it measures and prints; it is not a test):
//
//   full:  the one-button update with the built-in payloads on the simulated device with its
//          default timing (streaming replies), from the click of Start Program until code 4
//          reaches the device. The total is compared with the time the pacing itself imposes:
//          every reply gate (or the device's processing, when longer), the half frame the next
//          streamed copy of a reply takes on average, the device's departures and returns, the
//          firmware's reply delay for each framed command, and the window's one-shot timers.
//          The process's CPU time (user + system, every thread: window, channel, controller and
//          device) is compared with the wall time.
//   dsp:   Dsp Prog by hand with the built-in DSP program on the zero-latency device: the time
//          from one chunk reaching the device to the next, median and 90th percentile over all
//          chunks of several downloads.
//
// Usage: update_harness [full|dsp|all] [DSP_RUNS]   (default: all, 5 DSP downloads)
// Exit status 0 when every figure met its target, 1 otherwise, 2 when a run did not complete.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPushButton>

#include "app/message_dialogs.h"
#include "app/tfm_isp.h"
#include "hid/virtual_bus.h"
#include "images/images.h"
#include "sim/sim_device.h"

namespace {

using varnel::app::MessageDialogs;
using varnel::app::TfmIsp;
namespace images = varnel::images;
namespace sim = varnel::sim;
using Clock = std::chrono::steady_clock;

class SilentDialogs : public MessageDialogs {
 public:
  void Show(Kind /*kind*/, const QString& text) override { texts.push_back(text.toStdString()); }
  std::vector<std::string> texts;
};

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the event loop until `done` holds; false after `timeoutMs`. The loop sleeps in the
// event dispatcher between events, so the harness itself adds no busy waiting to the CPU time.
bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  while (!done()) {
    if (deadline.hasExpired()) {
      return false;
    }
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents, 50);
  }
  return true;
}

void RunFor(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents | QEventLoop::AllEvents,
                                    static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
  }
}

struct Rig {
  explicit Rig(sim::SimConfig config) {
    setup.bus = &bus;
    setup.tables = &images::BuiltinTables();
    setup.dialogs = &dialogs;
    window = std::make_unique<TfmIsp>(setup);
    device = std::make_unique<sim::SimDevice>(bus, config);
    device->PlugIn();
  }
  ~Rig() {
    window.reset();
    device.reset();
  }
  varnel::hid::VirtualBus bus;
  SilentDialogs dialogs;
  varnel::app::TfmIspSetup setup;
  std::unique_ptr<TfmIsp> window;
  std::unique_ptr<sim::SimDevice> device;
};

std::size_t CountFramed(const sim::SimDevice& device, std::uint8_t code) {
  std::size_t n = 0;
  for (const sim::LoggedRequest& r : device.RequestLog()) {
    if (r.mode == sim::Mode::Run && r.report.size() > 6 && r.report[6] == code) {
      ++n;
    }
  }
  return n;
}

// The time the pacing imposes on the whole update from run mode, in ms.
struct Pacing {
  double reset = 0;     // reset to the updater: 0x10's reply, leaving, returning, tmMcuProg's tick
  double isp = 0;       // every gate (or processing), plus the mean wait for the next copy
  double back = 0;      // the updater leaving after its reset and the firmware returning
  double framed = 0;    // the firmware's reply delay for every framed command it answers
  double timers = 0;    // tmRunStep twice, tmDspProgram
  double Total() const { return reset + isp + back + framed + timers; }
};

Pacing PacingOf(const sim::SimConfig& c, const sim::UpdaterTiming& t, std::int32_t imageLength,
                std::size_t framedReplies) {
  const double frame = static_cast<double>(c.repeatInterval.count());
  const double leave = static_cast<double>(c.leaveDelay.count());
  const double back = static_cast<double>(c.returnDelay.count());
  Pacing p;
  // tmMcuProg ticks every 100 ms from the click and finds the updater at the first tick after
  // it has returned.
  const double returned = static_cast<double>(c.runReplyDelay.count()) + leave + back;
  p.reset = 100.0 * static_cast<double>(static_cast<long long>(returned / 100.0) + 1);

  // The gate rule of the window over the sequence of one update from start-up (imageOffset 0).
  std::int32_t offset = 0;
  const auto gateAfter = [&](int step) {
    if (step == 8) return 1000.0;
    return offset + 56 < imageLength ? 20.0 : 200.0;
  };
  const auto add = [&](double gate, sim::Ms processing) {
    p.isp += std::max(gate, static_cast<double>(processing.count())) + frame / 2.0;
  };
  for (int step = 2; step <= 7; ++step) add(gateAfter(step), t.step);
  offset = 48;
  add(gateAfter(8), t.erase);
  while (offset < imageLength) {
    const std::int32_t count = std::min<std::int32_t>(56, imageLength - offset);
    offset += count;
    add(gateAfter(9), offset + 56 < imageLength ? t.data : t.lastData);
  }
  p.back = leave + back;
  p.framed = static_cast<double>(framedReplies) * static_cast<double>(c.runReplyDelay.count());
  p.timers = 3 * 100.0;
  return p;
}

int FullUpdate() {
  sim::SimConfig config;  // default timing, streaming replies
  const sim::UpdaterTiming timing = sim::UpdaterTiming::Defaults(config.style);
  config.updaterTiming = timing;
  Rig rig(config);
  TfmIsp& w = *rig.window;
  if (!RunUntil([&] { return w.Panel1() == QLatin1String("Detect Run HID"); }, 5000)) {
    std::printf("full: the device was not detected\n");
    return 2;
  }
  const double cpu0 = CpuSeconds();
  const Clock::time_point t0 = Clock::now();
  w.btnStartProgram->click();
  const bool done = RunUntil([&] { return rig.device->DspRunning(); }, 180000);
  const Clock::time_point t1 = Clock::now();
  const double cpu1 = CpuSeconds();
  if (!done) {
    std::printf("full: the update did not complete (dialogs:");
    for (const std::string& t : rig.dialogs.texts) std::printf(" \"%s\"", t.c_str());
    std::printf(")\n");
    return 2;
  }
  // Framed commands answered: everything the firmware got but the reset and code 4.
  std::size_t framed = 0;
  for (const sim::LoggedRequest& r : rig.device->RequestLog()) {
    if (r.mode == sim::Mode::Run && r.report.size() > 6 && r.report[6] != 0x08 && r.report[6] != 0x04) {
      ++framed;
    }
  }
  // imageLength of the MCU image (the window now holds the DSP image).
  std::vector<std::uint8_t> buffer(images::kImageBufferSize);
  const std::int32_t mcuLength =
      images::LoadHexImage(images::BuiltinTables().mcuHexLines, buffer.data(), buffer.size(),
                           images::kMcuMaxBytes)
          .imageLength;
  const Pacing pacing = PacingOf(config, timing, mcuLength, framed);
  const double total = Ms(t1 - t0);
  const double overhead = (total - pacing.Total()) / pacing.Total() * 100.0;
  const double cpuShare = (cpu1 - cpu0) * 1000.0 / total * 100.0;
  const sim::Counters counters = rig.device->GetCounters();
  std::printf("full: %llu program packets, %zu DSP chunks, %zu framed replies\n",
              static_cast<unsigned long long>(counters.programPackets), CountFramed(*rig.device, 0x53),
              framed);
  std::printf("full: pacing %.1f ms (reset %.0f, ISP %.1f, return %.0f, firmware replies %.0f, "
              "timers %.0f)\n",
              pacing.Total(), pacing.reset, pacing.isp, pacing.back, pacing.framed, pacing.timers);
  std::printf("full: total %.1f ms, %+.2f %% over the pacing (target within 3 %%)\n", total, overhead);
  std::printf("full: CPU %.1f ms = %.2f %% of the wall time (target below 5 %%)\n",
              (cpu1 - cpu0) * 1000.0, cpuShare);
  return (std::abs(overhead) <= 3.0 && cpuShare < 5.0) ? 0 : 1;
}

int DspChunks(int runs) {
  sim::SimConfig config;
  config.zeroLatency = true;
  Rig rig(config);
  TfmIsp& w = *rig.window;
  if (!RunUntil([&] { return w.Panel1() == QLatin1String("Detect Run HID"); }, 5000)) {
    std::printf("dsp: the device was not detected\n");
    return 2;
  }
  int ended = 0;
  QObject::connect(&w, &TfmIsp::dspDownloadEnded, [&] { ++ended; });
  std::vector<double> gaps;
  std::vector<double> totals;
  std::size_t seen = 0;
  for (int run = 0; run < runs; ++run) {
    w.bnDspPorgramClick();
    if (!RunUntil([&] { return ended == run + 1; }, 30000)) {
      std::printf("dsp: download %d did not complete\n", run + 1);
      return 2;
    }
    std::vector<Clock::time_point> times;
    const std::vector<sim::LoggedRequest> log = rig.device->RequestLog();
    for (std::size_t i = seen; i < log.size(); ++i) {
      if (log[i].report.size() > 6 && log[i].report[6] == 0x53) {
        times.push_back(log[i].time);
      }
    }
    seen = log.size();
    for (std::size_t i = 1; i < times.size(); ++i) {
      gaps.push_back(Ms(times[i] - times[i - 1]));
    }
    if (times.size() > 1) {
      totals.push_back(Ms(times.back() - times.front()));
    }
    RunFor(150);  // the automation's tick (runStep 0) passes
  }
  if (gaps.empty()) {
    std::printf("dsp: no chunks were logged\n");
    return 2;
  }
  std::sort(gaps.begin(), gaps.end());
  std::sort(totals.begin(), totals.end());
  const double median = gaps[gaps.size() / 2];
  const double p90 = gaps[gaps.size() * 9 / 10];
  std::printf("dsp: %d downloads, %zu chunk intervals: median %.3f ms, p90 %.3f ms, max %.3f ms "
              "(target: median at most 0.2 ms); whole download %.1f ms (median)\n",
              runs, gaps.size(), median, p90, gaps.back(), totals[totals.size() / 2]);
  return median <= 0.2 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const std::string what = argc > 1 ? argv[1] : "all";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  int status = 0;
  if (what == "full" || what == "all") status = std::max(status, FullUpdate());
  if (what == "dsp" || what == "all") status = std::max(status, DspChunks(runs));
  return status;
}
