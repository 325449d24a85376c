// What the pacing leaves to any tool on this machine: the updater's whole ISP sequence with the
// built-in MCU image, driven on the simulated device by the least client there can be. One
// thread does everything: it writes a request, waits for the first report that comes from the
// reply's due time on (the virtual bus times each report as it queues it), checks it with the
// ISP sequence and writes the next request at once. No engine, no window, no hand-off between
// threads, no channel, no log. Its time beyond the pacing is the floor that the simulated
// device's own wake-ups and one thread's wake-up per reply impose; the tool's figures in the
// update harness compare with it. It measures and prints; it is not a test.
//
// With --spin the thread never sleeps: it polls the queue until the reply comes, which takes
// the wake-up out of each answer at the cost of a whole core for the update's length (no tool
// may do that; it shows what is left to the simulated device).
//
// Usage: isp_floor [RUNS] [--spin]   (default 3 runs)
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "bench/update/isp_pacing.h"
#include "engine/isp_sequence.h"
#include "hid/virtual_bus.h"
#include "images/images.h"
#include "protocol/lcmd.h"
#include "sim/sim_device.h"
#include "usb/output_report.h"

namespace {

namespace images = varnel::images;
namespace sim = varnel::sim;
using Clock = std::chrono::steady_clock;
using varnel::BSTM;
using varnel::LCmd;
using varnel::engine::IspRequest;
using varnel::engine::IspResult;
using varnel::engine::IspSequence;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

int Run(int run, bool spin) {
  varnel::hid::VirtualBus bus;
  sim::SimConfig config;  // default timing, streaming replies
  config.startInUpdater = true;
  const sim::UpdaterTiming timing = sim::UpdaterTiming::Defaults(config.style);
  config.updaterTiming = timing;
  sim::SimDevice device(bus, config);
  device.PlugIn();
  const std::vector<varnel::hid::HidDeviceInfo> list = bus.Enumerate();
  if (list.empty()) {
    std::printf("floor: the simulated updater is not on the bus\n");
    return 2;
  }
  int error = 0;
  std::unique_ptr<varnel::hid::HidHandle> handle = bus.Open(list.front().path, &error);
  if (!handle) {
    std::printf("floor: open failed (%d)\n", error);
    return 2;
  }
  std::vector<std::uint8_t> image(images::kImageBufferSize);
  const std::int32_t length =
      images::LoadHexImage(images::BuiltinTables().mcuHexLines, image.data(), image.size(),
                           images::kMcuMaxBytes)
          .imageLength;

  IspSequence isp;
  IspRequest request = isp.Begin(image.data(), length, image.size());
  std::uint8_t buf[65];
  for (;;) {
    const BSTM report = varnel::usb::BuildOutputReport(request.bytes, 65);
    if (!handle->Write(report.data(), report.size())) {
      std::printf("floor: write failed\n");
      return 2;
    }
    if (!request.awaitsReply) break;  // the reset
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(request.gateMs);
    IspResult result;
    for (;;) {
      int n = 0;
      if (spin) {
        const Clock::time_point until = Clock::now() + std::chrono::seconds(3);
        while ((n = handle->Read(buf, sizeof buf, 0, &error)) == 0 && Clock::now() < until) {
        }
      } else {
        handle->AwaitReportFrom(due, due + std::chrono::seconds(3));
        n = handle->Read(buf, sizeof buf, 3000, &error);
      }
      if (n <= 0) {
        std::printf("floor: no reply to step %d\n", request.step);
        return 2;
      }
      if (handle->LastReportArrival() < due) continue;  // a copy from before the reply was due
      result = isp.OnReply(LCmd(BSTM(buf + 1, buf + n)));
      break;
    }
    if (result.kind != IspResult::Kind::Next) {
      std::printf("floor: step %d failed: %s\n", request.step, result.error);
      return 2;
    }
    request = result.next;
  }
  device.WaitUntil([&] { return device.CurrentMode() != sim::Mode::Updater; },
                   std::chrono::milliseconds(3000));

  const std::vector<double> periods = varnel::bench::IspPeriods(config, timing, length);
  const std::vector<Clock::time_point> pushes = device.PushTimes();
  std::vector<double> beyond;
  std::vector<double> answered;
  Clock::time_point first{};
  Clock::time_point last{};
  std::size_t requests = 0;
  for (const sim::LoggedRequest& r : device.RequestLog()) {
    if (r.mode != sim::Mode::Updater) continue;
    if (requests > 0 && beyond.size() < periods.size()) {
      beyond.push_back(Ms(r.time - last) - periods[beyond.size()]);
      const auto it = std::upper_bound(pushes.begin(), pushes.end(), r.time);
      answered.push_back(it == pushes.begin() ? 0.0 : Ms(r.time - *std::prev(it)));
    }
    if (requests++ == 0) first = r.time;
    last = r.time;
  }
  if (beyond.size() != periods.size()) {
    std::printf("floor: %zu requests, the pacing expects %zu\n", requests, periods.size() + 1);
    return 2;
  }
  double pacing = 0;
  for (const double p : periods) pacing += p;
  double sumBeyond = 0;
  double sumAnswered = 0;
  for (const double b : beyond) sumBeyond += b;
  for (const double a : answered) sumAnswered += a;
  std::sort(beyond.begin(), beyond.end());
  std::sort(answered.begin(), answered.end());
  const double span = Ms(last - first);
  std::printf("floor%s %d: %zu requests, Connect to reset %.1f ms, pacing %.1f ms: %+.1f ms = %+.2f %%; "
              "per request beyond its least: median %.3f ms (%.1f ms in all), of it the client's "
              "answer median %.3f ms (%.1f ms in all), the simulated device's own %.1f ms\n",
              spin ? " (spinning)" : "", run, requests, span, pacing, span - pacing, (span - pacing) / pacing * 100.0,
              beyond[beyond.size() / 2], sumBeyond, answered[answered.size() / 2], sumAnswered,
              sumBeyond - sumAnswered);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  int runs = 3;
  bool spin = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--spin") {
      spin = true;
    } else {
      runs = std::max(1, std::atoi(argv[i]));
    }
  }
  for (int i = 1; i <= runs; ++i) {
    if (const int rc = Run(i, spin); rc != 0) return rc;
  }
  return 0;
}
