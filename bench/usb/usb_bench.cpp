// Round trip of one framed request and its reply through the whole road: the channel, its
// writer thread, the HID controller's device (a virtual device that answers at once), the read
// thread, the user-interface thread, the assembly and the delivery. The owner hands over the
// next request from inside the delivery, as the window does. Prints the median, the 99th
// percentile and the maximum over 10000 round trips and the CPU time per round trip, then the CPU
// time an idle open channel uses (alone, and on a lent device).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <QCoreApplication>
#include <QTimer>

#include "tests/usb/hid_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
using varnel::BSTM;
using namespace varnel::testing;
using namespace varnel::usb;

double CpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double Percentile(std::vector<double> sorted, double p) {
  const auto at = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[at];
}

}  // namespace

// An owner that does nothing: for the idle figure of a channel on its own.
class QuietOwner : public varnel::usb::LUsbOwner {
 public:
  void WriteReport(const std::uint8_t*, std::int32_t) override {}
  void OnUsbPacket(const BSTM&, std::uint32_t) override {}
  void OnUsbNotify(std::int32_t, std::int32_t) override {}
};

// CPU time of the whole process while the event loop runs idle for one second.
void ReportIdle(const char* what) {
  RunFor(100);
  const double cpuBefore = CpuMs();
  const Clock::time_point start = Clock::now();
  RunFor(1000);
  const double wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("idle, %s: %.1f ms CPU over %.0f ms\n", what, CpuMs() - cpuBefore, wallMs);
}

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  constexpr int kWarmUp = 500;
  constexpr int kRoundTrips = 10000;

  {  // The channel alone, open and at rest: its writer thread waits with the default time-out.
    QuietOwner quiet;
    varnel::usb::LUsbProc channel(&quiet);
    channel.Start();
    ReportIdle("open channel alone (writer thread, keep-alive timer)");
  }

  varnel::hid::VirtualBus bus;
  auto device = MakeAnsweringDevice();
  bus.Plug(device);
  HidRig rig(bus);
  if (!RunUntil([&] { return rig.device != nullptr; }) || !rig.OpenChannel()) {
    std::fprintf(stderr, "usb_bench: the virtual device was not lent\n");
    return 1;
  }

  std::vector<double> us;
  us.reserve(kRoundTrips);
  int done = 0;
  Clock::time_point sent;
  double cpuStart = 0;
  QEventLoop finished;
  rig.onPacket = [&](const BSTM&, std::uint32_t) {
    const Clock::time_point now = Clock::now();
    if (done == kWarmUp - 1) cpuStart = CpuMs();
    if (done >= kWarmUp) {
      us.push_back(std::chrono::duration<double, std::micro>(now - sent).count());
    }
    if (++done < kWarmUp + kRoundTrips) {
      sent = Clock::now();
      rig.channel->Transmit(Request(1, 0x12));
    } else {
      finished.quit();
    }
  };
  const BSTM first = Request(1, 0x12);
  sent = Clock::now();
  const Clock::time_point start = sent;
  rig.channel->Transmit(first);
  QTimer::singleShot(120000, &finished, &QEventLoop::quit);  // only if something stalls
  finished.exec();  // no polling: the last delivery ends the loop
  if (done != kWarmUp + kRoundTrips) {
    std::fprintf(stderr, "usb_bench: stalled after %d round trips\n", done);
    return 1;
  }
  const double cpuPerTripUs = (CpuMs() - cpuStart) * 1000.0 / kRoundTrips;
  const double totalS = std::chrono::duration<double>(Clock::now() - start).count();
  std::sort(us.begin(), us.end());
  std::printf("round trip (%d after %d warm-up, %.2f s): median %.1f us, p99 %.1f us, max %.1f us\n",
              kRoundTrips, kWarmUp, totalS, Percentile(us, 0.5), Percentile(us, 0.99), us.back());
  std::printf("CPU per round trip (all threads): %.1f us\n", cpuPerTripUs);

  // The channel at rest on a lent device: the controller's read thread polls as well.
  rig.channel->SetWaitTimeout(800);
  ReportIdle("open channel on a lent virtual device (plus the read thread)");
  return 0;
}
