// The least time the simulated updater's pacing gives each request of the ISP sequence, for the
// timed harnesses of bench/update.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "sim/sim_device.h"

namespace varnel::bench {

// For each request after the first (Connect), from the request before it reaching the device:
// that request's gate (or its processing, when longer) up to the first streamed copy of its
// reply at or after it. The simulated updater sends its reply once the request is processed and
// repeats it every frame from then on, so that copy comes a whole number of frames after the
// reply; with the gate counted from the write, a device and a tool without latency take exactly
// this. The gates are those of a first sequence (image offset 0 before it): 20 ms while more
// than one program packet of image remains, 200 ms otherwise, 1000 ms after Start Program.
inline std::vector<double> IspPeriods(const sim::SimConfig& c, const sim::UpdaterTiming& t,
                                      std::int32_t imageLength) {
  const double frame = static_cast<double>(c.repeatInterval.count());
  std::vector<double> periods;
  std::int32_t offset = 0;
  const auto gateAfter = [&](int step) {
    if (step == 8) return 1000.0;
    return offset + 56 < imageLength ? 20.0 : 200.0;
  };
  const auto add = [&](double gate, sim::Ms processing) {
    const double done = static_cast<double>(processing.count());
    double first = done;
    if (gate > done && frame > 0) first = done + std::ceil((gate - done) / frame) * frame;
    periods.push_back(first);
  };
  for (int step = 2; step <= 7; ++step) add(gateAfter(step), t.step);
  offset = 48;
  add(gateAfter(8), t.erase);
  while (offset < imageLength) {
    offset += std::min<std::int32_t>(56, imageLength - offset);
    add(gateAfter(9), offset + 56 < imageLength ? t.data : t.lastData);
  }
  return periods;
}

}  // namespace varnel::bench
