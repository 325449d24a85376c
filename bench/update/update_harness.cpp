// Timed harness of the update itself (it measures and prints; it is not a test):
//
//   full:  the one-button update with the built-in payloads on the simulated device with its
//          default timing (streaming replies), from the click of Start Program until code 4
//          reaches the device. The total is compared with the time the pacing itself imposes:
//          every reply gate (or the device's processing, when longer), the half frame the next
//          streamed copy of a reply takes on average, the device's departures and returns, the
//          firmware's reply delay for each framed command, and the window's one-shot timers.
//          The process's CPU time (user + system, every thread: window, channel, controller and
//          the simulated device) is compared with the wall time, with and without the device's
//          own thread (the device is not part of the tool; the target applies to the tool).
//   dsp:   Dsp Prog by hand with the built-in DSP program on the zero-latency device: the time
//          from one chunk reaching the device to the next, median and 90th percentile over all
//          chunks of several downloads.
//
// Usage: update_harness [full|dsp|all] [DSP_RUNS]   (default: all, 5 DSP downloads)
//        update_harness full --glib   (the same on the GLib event loop; default: Qt's own)
// Exit status 0 when every figure met its target, 1 otherwise, 2 when a run did not complete.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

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
#include <QTimer>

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

std::vector<std::string> ThreadIds() {
  std::vector<std::string> ids;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.') ids.emplace_back(e->d_name);
    }
    closedir(dir);
  }
  return ids;
}

// Threads started by the simulated device (recorded around its construction).
std::vector<std::string> g_deviceThreads;

// CPU milliseconds of every thread of the process that is still alive, largest first: the
// window's (the process's first thread), the simulated device's, and the others (the
// controller's read thread and the channel's writer thread of the moment).
std::string ThreadCpu(double* deviceMs) {
  std::vector<std::pair<double, std::string>> threads;
  const long tick = sysconf(_SC_CLK_TCK);
  const std::string self = std::to_string(getpid());
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) {
    return "?";
  }
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::FILE* f = std::fopen((std::string("/proc/self/task/") + e->d_name + "/stat").c_str(), "r");
    if (f == nullptr) continue;
    char line[1024] = {};
    const std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    const char* close = std::strrchr(line, ')');
    if (n == 0 || close == nullptr) continue;
    // Fields after the name: state, then 10 more, then utime and stime (fields 14 and 15).
    unsigned long utime = 0;
    unsigned long stime = 0;
    std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
    const double ms = static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(tick);
    const bool device = std::find(g_deviceThreads.begin(), g_deviceThreads.end(),
                                  std::string(e->d_name)) != g_deviceThreads.end();
    if (device) *deviceMs += ms;
    threads.emplace_back(ms, e->d_name == self ? "window" : device ? "device" : "other");
  }
  closedir(dir);
  std::sort(threads.rbegin(), threads.rend());
  std::string out;
  for (const auto& [ms, name] : threads) {
    if (ms <= 0) continue;
    char item[64];
    std::snprintf(item, sizeof item, "%s%s %.0f", out.empty() ? "" : ", ", name.c_str(), ms);
    out += item;
  }
  return out;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the event loop until `done` holds; false after `timeoutMs`. The loop sleeps between
// events and looks at `done` every 10 ms, so the harness adds no busy waiting to the CPU time.
bool RunUntil(const std::function<bool()>& done, int timeoutMs) {
  if (done()) {
    return true;
  }
  QEventLoop loop;
  QTimer poll;
  QDeadlineTimer deadline(timeoutMs);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done() || deadline.hasExpired()) {
      loop.quit();
    }
  });
  poll.start(10);
  loop.exec();
  return done();
}

void RunFor(int ms) {
  QDeadlineTimer deadline(ms);
  RunUntil([&] { return deadline.hasExpired(); }, ms + 100);
}

struct Rig {
  explicit Rig(sim::SimConfig config) {
    setup.bus = &bus;
    setup.tables = &images::BuiltinTables();
    setup.dialogs = &dialogs;
    window = std::make_unique<TfmIsp>(setup);
    const std::vector<std::string> before = ThreadIds();
    device = std::make_unique<sim::SimDevice>(bus, config);
    g_deviceThreads.clear();
    for (const std::string& id : ThreadIds()) {
      if (std::find(before.begin(), before.end(), id) == before.end()) g_deviceThreads.push_back(id);
    }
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
  const double cpu1 = CpuSeconds();
  const Clock::time_point polled = Clock::now();
  if (!done) {
    std::printf("full: the update did not complete (dialogs:");
    for (const std::string& t : rig.dialogs.texts) std::printf(" \"%s\"", t.c_str());
    std::printf(")\n");
    return 2;
  }
  // Framed commands answered: everything the firmware got but the reset and code 4. The update
  // ends when code 4 reaches the device.
  std::size_t framed = 0;
  Clock::time_point t1 = polled;
  for (const sim::LoggedRequest& r : rig.device->RequestLog()) {
    if (r.mode != sim::Mode::Run || r.report.size() <= 6) {
      continue;
    }
    if (r.report[6] == 0x04) {
      t1 = r.time;
    } else if (r.report[6] != 0x08) {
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
  // The ISP phase on its own: from the Connect request to the reset request, against the gates.
  Clock::time_point ispFirst{};
  Clock::time_point ispLast{};
  std::size_t ispRequests = 0;
  for (const sim::LoggedRequest& r : rig.device->RequestLog()) {
    if (r.mode == sim::Mode::Updater) {
      if (ispRequests++ == 0) ispFirst = r.time;
      ispLast = r.time;
    }
  }
  const double total = Ms(t1 - t0);
  const double overhead = (total - pacing.Total()) / pacing.Total() * 100.0;
  const double cpuShare = (cpu1 - cpu0) * 1000.0 / Ms(polled - t0) * 100.0;
  const sim::Counters counters = rig.device->GetCounters();
  std::printf("full: %llu program packets, %zu DSP chunks, %zu framed replies\n",
              static_cast<unsigned long long>(counters.programPackets), CountFramed(*rig.device, 0x53),
              framed);
  std::printf("full: pacing %.1f ms (reset %.0f, ISP %.1f, return %.0f, firmware replies %.0f, "
              "timers %.0f)\n",
              pacing.Total(), pacing.reset, pacing.isp, pacing.back, pacing.framed, pacing.timers);
  std::printf("full: ISP requests %zu, Connect to reset %.1f ms, %.3f ms per request beyond its "
              "gate and the mean half frame\n",
              ispRequests, Ms(ispLast - ispFirst),
              (Ms(ispLast - ispFirst) - pacing.isp) / static_cast<double>(ispRequests - 1));
  std::printf("full: total %.1f ms, %+.2f %% over the pacing (target within 3 %%)\n", total, overhead);
  std::printf("full: CPU %.1f ms = %.2f %% of the wall time (target below 5 %%)\n",
              (cpu1 - cpu0) * 1000.0, cpuShare);
  double deviceCpuMs = 0;
  std::printf("full: CPU of the threads alive at the end, ms: %s\n",
              ThreadCpu(&deviceCpuMs).c_str());
  const double toolShare = ((cpu1 - cpu0) * 1000.0 - deviceCpuMs) / Ms(polled - t0) * 100.0;
  std::printf("full: CPU without the simulated device's thread %.1f ms = %.2f %% of the wall time\n",
              (cpu1 - cpu0) * 1000.0 - deviceCpuMs, toolShare);
  return (std::abs(overhead) <= 3.0 && toolShare < 5.0) ? 0 : 1;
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
  // Qt's own event dispatcher: its timers wait with sub-millisecond precision, while the GLib
  // one rounds every wait up to whole milliseconds, which adds about 1 ms to each reply gate
  // (+4 to 5 % on the full update). --glib as the last argument measures the GLib one.
  const bool glib = argc > 1 && std::strcmp(argv[argc - 1], "--glib") == 0;
  if (glib) {
    --argc;
  } else {
    qputenv("QT_NO_GLIB", "1");
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const std::string what = argc > 1 ? argv[1] : "all";
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  int status = 0;
  if (what == "full" || what == "all") status = std::max(status, FullUpdate());
  if (what == "dsp" || what == "all") status = std::max(status, DspChunks(runs));
  return status;
}
