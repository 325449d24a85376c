// An output of the command line's update (cli::Output) that keeps what the station tells it:
// each port's events with the moments they came, and every text line. The station's tests on
// the virtual bus and on the emulated kernel, and the kernel soak, follow the units through it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app/programs/cli_output.h"
#include "engine/update_engine.h"

namespace varnel::testing {

class RecordingOutput : public app::cli::Output {
 public:
  using Clock = std::chrono::steady_clock;

  // What came for one port, over every unit it took.
  struct Unit {
    Clock::time_point arrived{};  // the last arrival
    Clock::time_point ended{};    // the last result
    int arrivals = 0;
    std::vector<std::string> nodes;   // the node of each arrival
    std::vector<std::string> phases;  // each phase once, in order (repeats folded)
    std::vector<int> mcuProgress;
    std::vector<app::cli::UnitResult> results;
    int left = 0;
  };

  void Line(const std::string& port, const std::string& text, app::cli::LineKind /*kind*/) override {
    lines.push_back(port.empty() ? text : port + ": " + text);
    if (onLine) onLine(port, text);
  }
  void Arrived(const std::string& port, const std::string& node, bool /*updater*/,
               int /*unit*/) override {
    Unit& u = units[port];
    u.arrived = Clock::now();
    ++u.arrivals;
    u.nodes.push_back(node);
  }
  void PhaseChanged(const std::string& port, engine::Phase phase, std::int32_t /*step*/) override {
    std::vector<std::string>& phases = units[port].phases;
    const std::string name = engine::PhaseName(phase);
    if (phases.empty() || phases.back() != name) phases.push_back(name);
  }
  void Progress(const std::string& port, const char* what, int percent) override {
    if (std::string(what) == "mcu") units[port].mcuProgress.push_back(percent);
  }
  void Message(const std::string& /*port*/, engine::MessageDialogs::Kind /*kind*/,
               const std::string& /*text*/) override {}
  void Result(const app::cli::UnitResult& result) override {
    units[result.port].ended = Clock::now();
    units[result.port].results.push_back(result);
    ++results;
    if (onResult) onResult(result);
  }
  void Left(const std::string& port) override {
    ++units[port].left;
    if (onLeft) onLeft(port);
  }
  void Finished(int okCount, int failedCount) override { finished = {okCount, failedCount}; }

  // Every line so far, one a line (for failure messages).
  std::string Lines() const {
    std::ostringstream all;
    for (const std::string& line : lines) all << line << '\n';
    return all.str();
  }

  std::map<std::string, Unit> units;  // by port
  std::vector<std::string> lines;     // "port: text", or the text of a line of the whole run
  int results = 0;
  std::pair<int, int> finished{-1, -1};
  // Seen as each line, result and departure comes (from inside the station: act later, from
  // the event loop).
  std::function<void(const std::string& port, const std::string& text)> onLine;
  std::function<void(const app::cli::UnitResult&)> onResult;
  std::function<void(const std::string& port)> onLeft;
};

}  // namespace varnel::testing
