// Timed harness of the update itself (it measures and prints; it is not a test):
//
//   full:  the one-button update with the built-in payloads on the simulated device with its
//          default timing (streaming replies), from the click of Start Program until code 4
//          reaches the device (the engine's outcome, which comes once code 4 has been written).
//          The total is compared with the time the pacing itself imposes:
//          every reply gate (or the device's processing, when longer) up to the first streamed
//          copy of its reply at or after it (the simulated updater repeats a reply every frame
//          from the moment it sent it), the device's departures and returns, the firmware's
//          reply delay for each framed command, and the window's one-shot timers. For the ISP
//          it also prints, per request, what it took beyond that and the tool's own part of it
//          (from the last report the device sent before the request to the request).
//          The tool's CPU time is compared with the wall time: the process's CPU clock (every
//          thread it has had, the read and writer threads that ended during the update
//          included) less the simulated device's own thread (not part of the tool). It is split
//          into the window's thread, the other threads alive at the end, and the threads that
//          ended (the rest).
//   idle:  the window with its device detected and held, no channel open, for 10 s (or
//          SECONDS): the tool's CPU against the wall time. With `all`, also the window after the
//          update (its channel open, the keep-alive every 3 s) for as long.
//   dsp:   Dsp Prog by hand with the built-in DSP program on the zero-latency device: the time
//          from one chunk reaching the device to the next, median and 90th percentile over all
//          chunks of several downloads.
//   station: the station (--update --wait --parallel) with the built-in payloads on units of the
//          default simulated device (streaming replies), each on a port of its own: one unit,
//          then N (default 4) plugged in at once, ROUNDS times (default 1), alternating. For
//          each: the wall time from the station's start until the last result, and the tool's
//          CPU (the process's CPU clock less the simulated devices' threads) per unit against
//          that wall time; for each round the wall time of N units over that of one.
//
// Usage: update_harness [full|idle|dsp|all] [DSP_RUNS | SECONDS]   (default: all, 5 DSP downloads)
//        update_harness full --glib   (the same on the GLib event loop; default: Qt's own)
//        update_harness station [N [ROUNDS]]
// Exit status 0 when every figure met its target, 1 otherwise, 2 when a run did not complete.
// Targets and how to read the figures: bench/README.md.
#include <dirent.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPushButton>
#include <QTimer>

#include "app/message_dialogs.h"
#include "app/programs/cli.h"
#include "app/programs/cli_output.h"
#include "app/tfm_isp.h"
#include "bench/update/isp_pacing.h"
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

// CPU time of the whole process in ns: every thread it has had, the ones that have ended
// included (the kernel adds a thread's time to the process's when the thread exits).
std::int64_t ProcessCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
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

// CPU time in ns of one living thread of the process (the first field of its schedstat: the
// time it ran, on the same clock as the process's figure), 0 once it has gone.
std::int64_t ThreadCpuNs(const std::string& id) {
  std::FILE* f = std::fopen(("/proc/self/task/" + id + "/schedstat").c_str(), "r");
  if (f == nullptr) return 0;
  long long ns = 0;
  if (std::fscanf(f, "%lld", &ns) != 1) ns = 0;
  std::fclose(f);
  return ns;
}

// How often a living thread of the process has gone to sleep and been woken since it started
// (its voluntary context switches), 0 once it has gone.
long ThreadWakeUps(const std::string& id) {
  std::FILE* f = std::fopen(("/proc/self/task/" + id + "/status").c_str(), "r");
  if (f == nullptr) return 0;
  char line[256];
  long n = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
  }
  std::fclose(f);
  return n;
}

// Threads started by the simulated device (recorded around its construction).
std::vector<std::string> g_deviceThreads;

// The CPU of the process at one moment, split into the simulated device's threads (not part of
// the tool), the window's thread and every other thread still alive. Whatever the process used
// beyond those between two samples was used by threads that ended in between (the read threads
// and writer threads of earlier channels and lendings).
struct CpuSample {
  std::int64_t process = 0;
  std::int64_t device = 0;
  std::int64_t window = 0;
  long windowWakeUps = 0;
  std::vector<std::pair<std::string, std::int64_t>> others;  // thread id, ns
};

CpuSample SampleCpu() {
  CpuSample s;
  const std::string self = std::to_string(getpid());
  for (const std::string& id : ThreadIds()) {
    const std::int64_t ns = ThreadCpuNs(id);
    if (std::find(g_deviceThreads.begin(), g_deviceThreads.end(), id) != g_deviceThreads.end()) {
      s.device += ns;
    } else if (id == self) {
      s.window += ns;
      s.windowWakeUps = ThreadWakeUps(id);
    } else {
      s.others.emplace_back(id, ns);
    }
  }
  s.process = ProcessCpuNs();  // last: never less than the threads read before it
  return s;
}

// What the tool's threads used between two samples, in ms.
struct ToolCpu {
  double tool = 0;     // every thread but the simulated device's, ended ones included
  double device = 0;   // the simulated device's thread
  double window = 0;   // the window's thread
  double alive = 0;    // other threads alive at both samples or started since and still alive
  double ended = 0;    // threads that ended before the second sample
  long windowWakeUps = 0;
};

ToolCpu CpuBetween(const CpuSample& a, const CpuSample& b) {
  ToolCpu c;
  c.device = static_cast<double>(b.device - a.device) / 1e6;
  c.tool = static_cast<double>(b.process - a.process) / 1e6 - c.device;
  c.window = static_cast<double>(b.window - a.window) / 1e6;
  c.windowWakeUps = b.windowWakeUps - a.windowWakeUps;
  for (const auto& [id, ns] : b.others) {
    std::int64_t before = 0;
    for (const auto& [idA, nsA] : a.others) {
      if (idA == id) before = nsA;
    }
    c.alive += static_cast<double>(ns - before) / 1e6;
  }
  c.ended = c.tool - c.window - c.alive;
  return c;
}

// The machine's load averages (1, 5 and 15 minutes): timing figures taken on a loaded machine
// say more about the machine than about the tool.
std::string LoadAverage() {
  std::FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char text[64] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  std::string s(text, n);
  // The first three fields.
  std::size_t end = 0;
  for (int field = 0; field < 3 && end != std::string::npos; ++field) {
    end = s.find(' ', end == 0 ? 0 : end + 1);
  }
  return s.substr(0, end);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Runs the event loop until `done` holds; false after `timeoutMs`. The loop sleeps between
// events and looks at `done` every 100 ms, so the harness adds no busy waiting to the CPU time
// (its 10 wake-ups a second on the window's thread are counted as the tool's).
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
  poll.start(100);
  loop.exec();
  return done();
}

// Runs the event loop for `ms` with no timer of the harness's own waking it meanwhile.
void RunQuietly(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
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
  double isp = 0;       // every gate (or processing), plus the wait for the first copy after it
  double back = 0;      // the updater leaving after its reset and the firmware returning
  double framed = 0;    // the firmware's reply delay for every framed command it answers
  double timers = 0;    // tmRunStep twice, tmDspProgram
  // What each ISP request after the first can take at the least, from the request before it
  // reaching the device: that request's gate (or its processing), and the wait for the first
  // streamed copy at or after it.
  std::vector<double> ispPeriods;
  double Total() const { return reset + isp + back + framed + timers; }
};

Pacing PacingOf(const sim::SimConfig& c, const sim::UpdaterTiming& t, std::int32_t imageLength,
                std::size_t framedReplies) {
  const double leave = static_cast<double>(c.leaveDelay.count());
  const double back = static_cast<double>(c.returnDelay.count());
  Pacing p;
  // tmMcuProg ticks every 100 ms from the click and finds the updater at the first tick after
  // it has returned.
  const double returned = static_cast<double>(c.runReplyDelay.count()) + leave + back;
  p.reset = 100.0 * static_cast<double>(static_cast<long long>(returned / 100.0) + 1);

  p.ispPeriods = varnel::bench::IspPeriods(c, t, imageLength);
  for (const double period : p.ispPeriods) p.isp += period;
  p.back = leave + back;
  p.framed = static_cast<double>(framedReplies) * static_cast<double>(c.runReplyDelay.count());
  p.timers = 3 * 100.0;
  return p;
}

// Targets (each a ratio measured in one run, so a loaded machine shifts them less than
// absolute times): the update within 0.5 % of the time its pacing imposes; the tool's CPU
// below 1 % of the update's wall time; idle, the tool's CPU too small to measure beside what
// its keep-alive exchange costs.
constexpr double kOverheadTargetPercent = 0.5;
constexpr double kCpuTargetPercent = 1.0;
constexpr double kIdleTargetPercent = 0.1;

void PrintCpu(const char* what, const ToolCpu& c, double wallMs) {
  std::printf("%s: CPU of the tool %.1f ms = %.2f %% of the wall time (window %.1f, other living "
              "threads %.1f, threads that ended %.1f); simulated device %.1f ms; the window's "
              "thread woke %ld times\n",
              what, c.tool, c.tool / wallMs * 100.0, c.window, c.alive, c.ended, c.device,
              c.windowWakeUps);
}

// The window idle for `ms` with its device held: the tool's CPU as a share of the wall time, and
// the keep-alive requests the device got meanwhile.
double Idle(Rig& rig, const char* what, int ms) {
  const std::size_t requestsBefore = rig.device->RequestLog().size();
  const CpuSample a = SampleCpu();
  const Clock::time_point t0 = Clock::now();
  RunQuietly(ms);
  const CpuSample b = SampleCpu();
  const double wall = Ms(Clock::now() - t0);
  const ToolCpu c = CpuBetween(a, b);
  std::size_t keepAlives = 0;
  const std::vector<sim::LoggedRequest> log = rig.device->RequestLog();
  for (std::size_t i = requestsBefore; i < log.size(); ++i) {
    if (log[i].report.size() > 6 && log[i].report[6] == 0x12) ++keepAlives;
  }
  char label[160];
  std::snprintf(label, sizeof label, "idle, %s, %.1f s, %zu keep-alive exchanges", what,
                wall / 1000.0, keepAlives);
  PrintCpu(label, c, wall);
  return c.tool / wall * 100.0;
}

int FullUpdate(bool thenIdle, int idleMs) {
  sim::SimConfig config;  // default timing, streaming replies
  const sim::UpdaterTiming timing = sim::UpdaterTiming::Defaults(config.style);
  config.updaterTiming = timing;
  Rig rig(config);
  TfmIsp& w = *rig.window;
  if (!RunUntil([&] { return w.Panel1() == QLatin1String("Detect Run HID"); }, 5000)) {
    std::printf("full: the device was not detected\n");
    return 2;
  }
  // The update ends with its outcome, once code 4 has been written to the device. The loop
  // ends there too: the harness has no timer of its own waking the window meanwhile.
  bool ended = false;
  bool ok = false;
  Clock::time_point t1{};
  QEventLoop loop;
  QObject::connect(w.engine.get(), &varnel::engine::UpdateEngine::updateEnded, &loop,
                   [&](const varnel::engine::UpdateOutcome& outcome) {
                     if (!ended) {
                       t1 = Clock::now();
                       ended = true;
                       ok = outcome.ok();
                       loop.quit();
                     }
                   });
  QTimer::singleShot(180000, &loop, &QEventLoop::quit);
  const CpuSample cpu0 = SampleCpu();
  const Clock::time_point t0 = Clock::now();
  w.btnStartProgram->click();
  if (!ended) {
    loop.exec();
  }
  const bool done = ended;
  const CpuSample cpu1 = SampleCpu();
  const Clock::time_point polled = Clock::now();
  if (!done || !ok) {
    std::printf("full: the update did not complete (dialogs:");
    for (const std::string& t : rig.dialogs.texts) std::printf(" \"%s\"", t.c_str());
    std::printf(")\n");
    return 2;
  }
  // Framed commands answered: everything the firmware got but the reset and code 4.
  std::size_t framed = 0;
  for (const sim::LoggedRequest& r : rig.device->RequestLog()) {
    if (r.mode != sim::Mode::Run || r.report.size() <= 6) {
      continue;
    }
    if (r.report[6] != 0x04 && r.report[6] != 0x08) {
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
  std::vector<double> beyond;  // per ISP request: what it took beyond its least, in ms
  // Per request after the first: from the last report the device sent before it (the reply the
  // tool answered with it) to the request reaching the device. The tool's own share.
  std::vector<double> answered;
  const std::vector<Clock::time_point> pushes = rig.device->PushTimes();
  const auto lastPushBefore = [&](Clock::time_point t) {
    const auto it = std::upper_bound(pushes.begin(), pushes.end(), t);
    return it == pushes.begin() ? t : *std::prev(it);
  };
  for (const sim::LoggedRequest& r : rig.device->RequestLog()) {
    if (r.mode == sim::Mode::Updater) {
      if (ispRequests > 0 && beyond.size() < pacing.ispPeriods.size()) {
        beyond.push_back(Ms(r.time - ispLast) - pacing.ispPeriods[beyond.size()]);
        answered.push_back(Ms(r.time - lastPushBefore(r.time)));
      }
      if (ispRequests++ == 0) ispFirst = r.time;
      ispLast = r.time;
    }
  }
  if (beyond.size() + 1 != ispRequests || beyond.size() != pacing.ispPeriods.size()) {
    std::printf("full: %zu ISP requests, the pacing expects %zu\n", ispRequests,
                pacing.ispPeriods.size() + 1);
    return 2;
  }
  // The first request of the firmware after its return: the security exchange.
  Clock::time_point backFirst = t1;
  for (const sim::LoggedRequest& r : rig.device->RequestLog()) {
    if (r.mode == sim::Mode::Run && r.time > ispLast) {
      backFirst = r.time;
      break;
    }
  }
  const double total = Ms(t1 - t0);
  const double overhead = (total - pacing.Total()) / pacing.Total() * 100.0;
  const ToolCpu cpu = CpuBetween(cpu0, cpu1);
  const double wall = Ms(polled - t0);
  const double cpuShare = cpu.tool / wall * 100.0;
  const sim::Counters counters = rig.device->GetCounters();
  std::printf("full: %llu program packets, %zu DSP chunks, %zu framed replies\n",
              static_cast<unsigned long long>(counters.programPackets), CountFramed(*rig.device, 0x53),
              framed);
  std::printf("full: pacing %.1f ms (reset %.0f, ISP %.1f, return %.0f, firmware replies %.0f, "
              "timers %.0f)\n",
              pacing.Total(), pacing.reset, pacing.isp, pacing.back, pacing.framed, pacing.timers);
  std::printf("full: ISP requests %zu, Connect to reset %.1f ms, %.3f ms per request beyond its "
              "gate and the first copy after it\n",
              ispRequests, Ms(ispLast - ispFirst),
              (Ms(ispLast - ispFirst) - pacing.isp) / static_cast<double>(ispRequests - 1));
  {
    // From one request reaching the device to the next, beyond what the device imposes: the
    // tool's read, hand-offs and write, and the simulated device's own wake-ups (for the
    // request, for its copies); then the tool's part alone.
    const auto print = [](const char* what, std::vector<double> v) {
      std::sort(v.begin(), v.end());
      const auto at = [&](double q) {
        return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
      };
      double sum = 0;
      for (const double x : v) sum += x;
      std::printf("full: per ISP request, %s: least %.3f ms, median %.3f, 90th percentile %.3f, "
                  "99th %.3f, most %.3f; %.1f ms in all\n",
                  what, v.front(), at(0.5), at(0.9), at(0.99), v.back(), sum);
    };
    print("beyond its least", beyond);
    print("from the reply it answers to the request (the tool's part)", answered);
    double device = 0;
    for (std::size_t i = 0; i < beyond.size(); ++i) device += beyond[i] - answered[i];
    // The firmware's exchanges after its return, the same way: a request that follows a reply
    // (the last report the device sent came after the request before it) splits into the
    // device's part beyond its reply delay and the tool's part. A request sent more than 10 ms
    // after the reply follows one of the window's timers, which the pacing counts.
    const double replyDelay = static_cast<double>(config.runReplyDelay.count());
    double fwTool = 0;
    double fwDevice = 0;
    std::size_t exchanges = 0;
    const sim::LoggedRequest* previous = nullptr;
    for (const sim::LoggedRequest& r : rig.device->RequestLog()) {
      if (r.mode != sim::Mode::Run || r.time < backFirst) continue;
      if (previous != nullptr) {
        const Clock::time_point reply = lastPushBefore(r.time);
        if (reply > previous->time && Ms(r.time - reply) < 10.0) {
          fwTool += Ms(r.time - reply);
          fwDevice += Ms(reply - previous->time) - replyDelay;
          ++exchanges;
        }
      }
      previous = &r;
    }
    std::printf("full: the simulated device's own part beyond the pacing: ISP %.1f ms; the "
                "firmware's %zu exchanges after its return: the device's own %.1f ms, the tool's "
                "%.1f ms\n",
                device, exchanges, fwDevice, fwTool);
    double ispTool = 0;
    for (const double a : answered) ispTool += a;
    std::printf("full: the tool's own part (its answers to the updater's and the firmware's "
                "replies): %.1f ms = %.2f %% of the pacing\n",
                ispTool + fwTool, (ispTool + fwTool) / pacing.Total() * 100.0);
  }
  // Where the time beyond the pacing goes, phase by phase (ISP gates and the last gate to the
  // reset are in the ISP phase, the firmware's replies and the window's timers in the last).
  std::printf("full: beyond the pacing: click to Connect %+.1f ms, Connect to reset %+.1f ms, "
              "reset to the firmware's first request %+.1f ms, from there to code 4 %+.1f ms\n",
              Ms(ispFirst - t0) - pacing.reset, Ms(ispLast - ispFirst) - pacing.isp,
              Ms(backFirst - ispLast) - pacing.back,
              Ms(t1 - backFirst) - pacing.framed - pacing.timers);
  std::printf("full: total %.1f ms, %+.2f %% over the pacing (target within %.1f %%)\n", total,
              overhead, kOverheadTargetPercent);
  PrintCpu("full", cpu, wall);
  std::printf("full: CPU of the tool %.2f %% of the wall time (target below %.0f %%)\n", cpuShare,
              kCpuTargetPercent);
  bool met = std::abs(overhead) <= kOverheadTargetPercent && cpuShare < kCpuTargetPercent;
  if (thenIdle) {
    // The window after the update: the device held, the channel open with its keep-alive.
    RunQuietly(500);
    const double idle = Idle(rig, "after the update (channel open)", idleMs);
    std::printf("idle: CPU of the tool %.3f %% of the wall time (target below %.1f %%, keep-alive "
                "included)\n",
                idle, kIdleTargetPercent);
    met = met && idle < kIdleTargetPercent;
  }
  return met ? 0 : 1;
}

// The window idle with its device detected (held, no channel yet).
int IdleDetected(int idleMs) {
  sim::SimConfig config;
  Rig rig(config);
  if (!RunUntil([&] { return rig.window->Panel1() == QLatin1String("Detect Run HID"); }, 5000)) {
    std::printf("idle: the device was not detected\n");
    return 2;
  }
  RunQuietly(500);
  const double idle = Idle(rig, "device detected (no channel)", idleMs);
  std::printf("idle: CPU of the tool %.3f %% of the wall time (target below %.1f %%)\n", idle,
              kIdleTargetPercent);
  return idle < kIdleTargetPercent ? 0 : 1;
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
  int failed = 0;
  QObject::connect(w.engine.get(), &varnel::engine::UpdateEngine::updateEnded,
                   [&](const varnel::engine::UpdateOutcome& outcome) {
                     ++ended;
                     failed += outcome.ok() ? 0 : 1;
                   });
  std::vector<double> gaps;
  std::vector<double> totals;
  std::size_t seen = 0;
  for (int run = 0; run < runs; ++run) {
    w.bnDspPorgramClick();
    if (!RunUntil([&] { return ended == run + 1; }, 30000) || failed > 0) {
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
    RunFor(150);  // the channel comes to rest before the next download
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

// ---- the station ----

// The station's output as its service has it (JSON lines, here to a string that is dropped),
// with the moment of the last result: the CPU is sampled there, and the station interrupted.
class StationOutput : public varnel::app::cli::Output {
 public:
  StationOutput(int units, varnel::app::cli::RunIdentity identity)
      : units_(units), json_(varnel::app::cli::MakeJsonOutput(sink_, identity)) {}

  void Line(const std::string& port, const std::string& text,
            varnel::app::cli::LineKind kind) override {
    json_->Line(port, text, kind);
  }
  void Arrived(const std::string& port, const std::string& node, bool updater,
               int unit) override {
    json_->Arrived(port, node, updater, unit);
  }
  void PhaseChanged(const std::string& port, varnel::engine::Phase phase,
                    std::int32_t ispStep) override {
    json_->PhaseChanged(port, phase, ispStep);
  }
  void Progress(const std::string& port, const char* what, int percent) override {
    json_->Progress(port, what, percent);
  }
  void Message(const std::string& port, varnel::engine::MessageDialogs::Kind kind,
               const std::string& text) override {
    json_->Message(port, kind, text);
  }
  void Result(const varnel::app::cli::UnitResult& result) override {
    json_->Result(result);
    if (!result.outcome.ok()) ++failed;
    unitMs.push_back(
        std::chrono::duration<double, std::milli>(result.ended - result.started).count());
    if (static_cast<int>(unitMs.size()) == units_) {
      last = Clock::now();
      cpuAtLast = SampleCpu();
      ::kill(::getpid(), SIGINT);  // no update under way: the station stops
    }
  }
  void Left(const std::string& port) override { json_->Left(port); }
  void Finished(int ok, int failedCount) override { json_->Finished(ok, failedCount); }
  void Tick() override { json_->Tick(); }

  std::vector<double> unitMs;  // each unit's update, from its start to its result
  int failed = 0;
  Clock::time_point last{};
  CpuSample cpuAtLast;

 private:
  const int units_;
  std::ostringstream sink_;
  std::unique_ptr<varnel::app::cli::Output> json_;
};

struct StationRun {
  bool complete = false;  // every unit came to a result, each ok
  double wallMs = 0;
  ToolCpu cpu;
  double shortestUnitMs = 0;
  double longestUnitMs = 0;
};

// The station with `count` units plugged in at once, each on its own port.
StationRun RunStation(int count) {
  StationRun run;
  varnel::hid::VirtualBus bus;
  std::vector<std::unique_ptr<sim::SimDevice>> units;
  std::vector<std::string> ports;
  g_deviceThreads.clear();
  for (int i = 0; i < count; ++i) {
    sim::SimConfig config;  // default timing, streaming replies
    config.port = "p" + std::to_string(i + 1);
    ports.push_back(config.port);
    const std::vector<std::string> before = ThreadIds();
    units.push_back(std::make_unique<sim::SimDevice>(bus, config));
    for (const std::string& id : ThreadIds()) {
      if (std::find(before.begin(), before.end(), id) == before.end()) g_deviceThreads.push_back(id);
    }
  }
  for (auto& unit : units) unit->PlugIn();

  varnel::app::cli::UpdateSetup setup;
  setup.bus = &bus;
  setup.tables = &images::BuiltinTables();
  // The repository's built-in payloads are synthetic ones; the units are simulated.
  setup.allowSyntheticPayloads = true;
  setup.wait = true;
  setup.parallel = true;
  setup.ports = ports;
  setup.identity = varnel::app::cli::IdentityOf(images::BuiltinTables());
  StationOutput output(count, setup.identity);
  setup.output = &output;
  // A station that has not finished within 3 minutes is stopped (two interrupts abort it).
  QTimer giveUp;
  giveUp.setSingleShot(true);
  QObject::connect(&giveUp, &QTimer::timeout, [] {
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGINT);
  });
  giveUp.start(180000);
  const CpuSample cpu0 = SampleCpu();
  const Clock::time_point t0 = Clock::now();
  varnel::app::cli::RunUpdate(setup);
  giveUp.stop();
  run.complete = static_cast<int>(output.unitMs.size()) == count && output.failed == 0;
  if (!run.complete) return run;
  run.wallMs = Ms(output.last - t0);
  run.cpu = CpuBetween(cpu0, output.cpuAtLast);
  run.shortestUnitMs = *std::min_element(output.unitMs.begin(), output.unitMs.end());
  run.longestUnitMs = *std::max_element(output.unitMs.begin(), output.unitMs.end());
  return run;
}

// Targets: N units at once take at most 10 % longer than one; the tool's CPU per unit is below
// 1 % of the wall time.
constexpr double kStationRatioTarget = 1.10;
constexpr double kStationCpuTargetPercent = 1.0;

int Station(int count, int rounds) {
  bool met = true;
  for (int round = 1; round <= rounds; ++round) {
    double wall[2] = {0, 0};
    for (int which = 0; which < 2; ++which) {
      const int units = which == 0 ? 1 : count;
      const StationRun run = RunStation(units);
      if (!run.complete) {
        std::printf("station: round %d, %d units: an update did not end ok\n", round, units);
        return 2;
      }
      wall[which] = run.wallMs;
      const double perUnit = run.cpu.tool / units / run.wallMs * 100.0;
      std::printf("station: round %d, %d unit%s at once: %.1f ms from the start to the last "
                  "result (each update %.1f to %.1f ms); CPU of the tool %.1f ms, %.1f ms a unit "
                  "= %.2f %% of the wall time a unit (target below %.0f %%); simulated devices "
                  "%.1f ms\n",
                  round, units, units == 1 ? "" : "s", run.wallMs, run.shortestUnitMs,
                  run.longestUnitMs, run.cpu.tool, run.cpu.tool / units, perUnit,
                  kStationCpuTargetPercent, run.cpu.device);
      if (units == count) met = met && perUnit < kStationCpuTargetPercent;
    }
    const double ratio = wall[1] / wall[0];
    std::printf("station: round %d, %d units over one: %.3f (target at most %.2f)\n", round,
                count, ratio, kStationRatioTarget);
    met = met && ratio <= kStationRatioTarget;
  }
  return met ? 0 : 1;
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
  const int idleMs = what == "idle" && argc > 2 ? std::max(1, std::atoi(argv[2])) * 1000 : 10000;
  std::printf("load average at the start: %s (%ld cores)\n", LoadAverage().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  int status = 0;
  if (what == "station") {
    const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
    status = Station(count, rounds);
  }
  if (what == "full" || what == "all") status = std::max(status, FullUpdate(what == "all", idleMs));
  if (what == "idle" || what == "all") status = std::max(status, IdleDetected(idleMs));
  if (what == "dsp" || what == "all") status = std::max(status, DspChunks(runs));
  std::printf("load average at the end: %s\n", LoadAverage().c_str());
  return status;
}
