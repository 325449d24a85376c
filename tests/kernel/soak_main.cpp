// The soak harness: the command line's update on the real HID backend (hidapi's hidraw backend
// and libudev on the emulated kernel) with simulated devices behind the nodes, repeated until
// what fails by chance shows. Not a test with a time limit: it counts and prints what it saw.
//
//   kernel_soak starts N   short starts: --update on a unit in run mode, from the press of
//                          Start Program until the updater has arrived (the first exchange with
//                          the running firmware and the reset into the updater), then two
//                          interrupts; a start that does not reach the updater is a stall
//   kernel_soak wait N     --update --wait: N units plugged one after the other, each updated
//                          whole and pulled once its result line is out; any result but ok, or
//                          a unit that ends up without both images, is a failure
//   kernel_soak station P U  --update --wait --parallel (the station): P USB sockets (1-1 to
//                          1-P) at once, each taking U units one after the other: each unit a
//                          fresh one, plugged into its socket once the one before it there has
//                          been pulled after its result; any result but ok, or a unit that
//                          ends up without both images or with a result for another socket, is
//                          a failure
//   options: --busy=K      K threads spinning beside it all along (a loaded machine)
//            --single      the updater answers once per request (default: it repeats its reply
//                          every millisecond)
//            --builtin     the built-in payloads instead of the small test tables
//            --repeat-ms=M the streaming updater repeats its reply every M ms (default 1)
//            --log         keep the command line's transcript (every report written and
//                          received, timed, and what the reply gate made of it) and print it
//                          with each failure (the station's: each failed unit's own, at the end
//                          of its batch)
//
// Each failure is printed with the transcript of its run (every line of the command line, and
// the HID log when --log is given). The last line says how many runs failed; the exit status is
// 1 when any did. Runs under the umockdev preload (tests/kernel/umockdev-run).
#include "tests/kernel/kernel_bridge.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "app/programs/cli.h"
#include "engine/transcript.h"
#include "hid/hidapi_bus.h"
#include "images/images.h"
#include "sim/sim_device.h"
#include "tests/app/app_fixture.h"
#include "tests/common/event_loop.h"
#include "tests/common/recording_output.h"
#include "tests/common/workflow_helpers.h"

namespace varnel::testing {
namespace {

namespace cli = app::cli;
using Clock = std::chrono::steady_clock;

struct SoakOptions {
  int busy = 0;
  bool single = false;
  bool builtin = false;
  int repeatMs = 1;  // the streaming updater's repeat period
  bool log = false;  // keep the transcript and print it with each failure
};

// The command line's transcript kept in memory, from the last Mark() on.
class MemoryTranscript : public engine::Transcript {
 public:
  void Add(Clock::time_point at, const std::string& text) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(engine::TranscriptStamp(began_, at) + text);
  }
  using engine::Transcript::Add;
  // Forgets what was kept so far.
  void Mark() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += "    | " + line + "\n";
    return text;
  }

 private:
  std::mutex mutex_;
  const Clock::time_point began_ = Clock::now();
  std::vector<std::string> lines_;
};

sim::SimConfig DeviceConfig(const SoakOptions& options) {
  sim::SimConfig config;
  if (options.single) config.style = sim::ReportStyle::Single;
  config.repeatInterval = sim::Ms{options.repeatMs};
  return config;
}

const images::ImageTables& Tables(const SoakOptions& options) {
  return options.builtin ? images::BuiltinTables() : SmallTables();
}

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Whether `device` holds both images of `tables` byte for byte and refused nothing.
bool HoldsTheImages(const sim::SimDevice& device, const images::ImageTables& tables) {
  const std::vector<std::uint8_t> mcu = ExpectedMcuImage(tables);
  const std::vector<std::uint8_t> flash = device.McuFlash();
  const std::vector<std::uint8_t> dsp = ExpectedDspMemory(tables);
  const std::vector<std::uint8_t> memory = device.DspMemory();
  return flash.size() >= mcu.size() && std::equal(mcu.begin(), mcu.end(), flash.begin()) &&
         memory.size() >= dsp.size() && std::equal(dsp.begin(), dsp.end(), memory.begin()) &&
         device.Refusals().empty();
}

// One run of the command line's update in this process, its lines kept.
struct CliRun {
  std::vector<std::string> lines;
  std::ostringstream out;
  std::function<void(const std::string&)> onLine;
  MemoryTranscript* transcript = nullptr;  // with --log

  // One bus for every run of the program: as a station's program would, it opens its udev
  // monitor once. Made by Main on the testbed, gone before it.
  static hid::HidapiBus*& BusSlot() {
    static hid::HidapiBus* bus = nullptr;
    return bus;
  }
  static hid::HidapiBus& Bus() { return *BusSlot(); }

  int Run(const images::ImageTables& tables, bool wait, int limitMs = 300000) {
    cli::UpdateSetup setup;
    setup.bus = &Bus();
    setup.tables = &tables;
    setup.allowSyntheticPayloads = true;  // the devices are simulated
    setup.wait = wait;
    setup.out = &out;
    setup.noDeviceMs = 5000;
    setup.updateLimitMs = limitMs;
    setup.transcript = transcript;
    setup.onLine = [this](const std::string& line) {
      lines.push_back(line);
      if (onLine) onLine(line);
    };
    return cli::RunUpdate(setup);
  }

  std::string Transcript(std::size_t from = 0) const {
    std::string text;
    for (std::size_t i = from; i < lines.size(); ++i) text += "    " + lines[i] + "\n";
    return text;
  }
};

std::string DeviceState(const sim::SimDevice& device) {
  const sim::Counters c = device.GetCounters();
  std::string text = "    device: reports " + std::to_string(c.reports) + ", framed " +
                     std::to_string(c.framedCommands) + ", updater requests " +
                     std::to_string(c.updaterRequests) + ", program packets " +
                     std::to_string(c.programPackets) + ", DSP chunks " +
                     std::to_string(c.dspChunks) + ", replies " + std::to_string(c.replies) +
                     ", departures " + std::to_string(c.departures) + ", arrivals " +
                     std::to_string(c.arrivals) + ", refusals " + std::to_string(c.refusals) +
                     "\n";
  for (const sim::Refusal& r : device.Refusals()) text += "    refused: " + r.reason + "\n";
  return text;
}

// Short starts: each on a fresh unit in run mode, from the start of --update until the updater
// is on the bus. Returns the number of stalls.
int RunStarts(int count, const SoakOptions& options, HidrawBridge& bridge) {
  int stalls = 0;
  double longest = 0;
  for (int i = 1; i <= count; ++i) {
    sim::SimDevice device(bridge.Bus(), DeviceConfig(options));
    device.PlugIn();
    if (!bridge.WaitForNodes(1) || bridge.Nodes().size() != 1) {
      std::cout << "start " << i << ": the unit's node did not appear\n";
      return stalls + 1;
    }
    CliRun run;
    MemoryTranscript transcript;
    if (options.log) run.transcript = &transcript;
    const std::string node = bridge.Nodes().at(0);
    const sim::Mode modeAtStart = device.CurrentMode();
    const Clock::time_point begin = Clock::now();
    Clock::time_point arrived{};
    bool interrupted = false;
    QTimer watch;
    watch.setTimerType(Qt::PreciseTimer);
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (interrupted || device.CurrentMode() != sim::Mode::Updater) return;
      // The updater's own node is in place (none is still being added when the unit goes).
      const std::vector<std::string> nodes = bridge.Nodes();
      if (nodes.size() != 1 || nodes[0] == node) return;
      arrived = Clock::now();
      interrupted = true;
      // The first interrupt lets the update finish, the second aborts it.
      ::kill(::getpid(), SIGINT);
      ::kill(::getpid(), SIGINT);
    });
    watch.start(2);
    // What the bus lists as the run begins (printed with a stall).
    std::string listed;
    for (const hid::HidDeviceInfo& info : CliRun::Bus().Enumerate()) {
      char ids[32];
      std::snprintf(ids, sizeof ids, " %04x:%04x", info.vendorId, info.productId);
      listed += info.path + ids + "; ";
    }
    // A start takes well under a second; one that stands still is cut off after 30 s.
    const int code = run.Run(Tables(options), false, 30000);
    watch.stop();
    if (!interrupted) {
      ++stalls;
      std::cout << "start " << i << ": STALL, the updater did not arrive (status " << code
                << ", " << Seconds(Clock::now() - begin) << " s)\n"
                << "    the unit: node " << node << ", "
                << (modeAtStart == sim::Mode::Run ? "run mode" : "not in run mode")
                << " when the run began; listed then: " << listed << "\n"
                << run.Transcript() << transcript.Text() << DeviceState(device);
    } else {
      longest = std::max(longest, Seconds(arrived - begin));
    }
    device.Unplug();
    if (!bridge.WaitForNodes(0)) {
      std::cout << "start " << i << ": the unit's node did not go\n";
      return stalls + 1;
    }
  }
  std::cout << "starts: " << count << " runs, " << stalls << " stalls, longest to the updater "
            << longest << " s" << std::endl;
  return stalls;
}

// --update --wait with `count` units plugged one after the other. Returns the number of units
// whose update failed.
int RunWait(int count, const SoakOptions& options, HidrawBridge& bridge) {
  const images::ImageTables& tables = Tables(options);
  std::vector<std::unique_ptr<sim::SimDevice>> units;
  int failures = 0;
  int results = 0;
  std::size_t unitFrom = 0;  // the first line of the unit under way
  CliRun run;
  MemoryTranscript transcript;
  if (options.log) run.transcript = &transcript;
  const auto check = [&](int unit, const std::string& result) {
    sim::SimDevice& device = *units[static_cast<std::size_t>(unit - 1)];
    bool good = result.size() >= 4 && result.compare(result.size() - 4, 4, ": ok") == 0;
    if (good) {
      good = HoldsTheImages(device, tables);
      if (!good) std::cout << "unit " << unit << ": reported ok, but its images differ\n";
    }
    if (!good) {
      ++failures;
      std::cout << "unit " << unit << ": FAILED\n"
                << run.Transcript(unitFrom) << transcript.Text() << DeviceState(device);
    }
    unitFrom = run.lines.size();
    transcript.Mark();
  };
  const auto plugNext = [&] {
    units.push_back(std::make_unique<sim::SimDevice>(bridge.Bus(), DeviceConfig(options)));
    units.back()->PlugIn();
  };
  run.onLine = [&](const std::string& line) {
    // Acts from the event loop, never inside the handler that printed the line.
    if (line.rfind("result: device ", 0) == 0) {
      ++results;
      const int unit = results;
      check(unit, line);
      if (results % 10 == 0) {
        std::cout << "wait: " << results << " units done, " << failures << " failed"
                  << std::endl;
      }
      QTimer::singleShot(50, [&, unit] { units[static_cast<std::size_t>(unit - 1)]->Unplug(); });
    } else if (line.rfind("device ", 0) == 0 &&
               line.find(" unplugged") != std::string::npos) {
      if (results < count) {
        QTimer::singleShot(50, plugNext);
      } else {
        ::kill(::getpid(), SIGINT);  // stops while waiting for the next unit
      }
    }
  };
  QTimer::singleShot(100, plugNext);
  const int code = run.Run(tables, true);
  if (results < count) {
    failures += count - results;
    std::cout << "wait: stopped after " << results << " of " << count << " units (status "
              << code << ")\n"
              << run.Transcript(unitFrom);
  }
  std::cout << "wait: " << count << " units, " << failures << " failed" << std::endl;
  for (auto& unit : units) unit->Unplug();
  return failures;
}

// The station on `portCount` sockets at once, each taking `perPort` units one after the other.
// Returns the number of units whose update failed (or never came to a result).
int RunStation(int portCount, int perPort, const SoakOptions& options, HidrawBridge& bridge) {
  const images::ImageTables& tables = Tables(options);
  struct Socket {
    std::string port;
    std::vector<std::unique_ptr<sim::SimDevice>> units;  // one after the other
    std::vector<std::string> lines;                      // this socket's lines
    std::size_t unitFrom = 0;  // the first line of the unit under way
    int results = 0;
    bool done = false;  // its last unit has had its result and has been pulled
  };
  std::map<std::string, Socket> sockets;
  for (int i = 1; i <= portCount; ++i) {
    const std::string port = "1-" + std::to_string(i);
    sockets[port].port = port;
  }
  const int count = portCount * perPort;
  int failures = 0;
  int results = 0;
  int running = 0;
  int mostAtOnce = 0;
  double shortest = 0;
  double longest = 0;
  double total = 0;
  std::vector<std::string> failedTranscripts;  // with --log: the files of the units that failed
  Clock::time_point lastResult = Clock::now();
  const Clock::time_point begin = Clock::now();

  std::string logDir;
  if (options.log) {
    logDir = KernelTestbed::Get().Root() + "/station-transcripts";
    std::filesystem::create_directories(logDir);
  }
  RecordingOutput output;
  const auto plugNext = [&](Socket& socket) {
    sim::SimConfig config = DeviceConfig(options);
    config.port = socket.port;
    socket.units.push_back(std::make_unique<sim::SimDevice>(bridge.Bus(), config));
    socket.unitFrom = socket.lines.size();
    socket.units.back()->PlugIn();
  };
  output.onLine = [&](const std::string& port, const std::string& text) {
    if (sockets.count(port) == 0) return;
    sockets[port].lines.push_back(text);
    if (text.rfind("device ", 0) == 0 && text.find(": /dev/") != std::string::npos) {
      mostAtOnce = std::max(mostAtOnce, ++running);  // its update begins
    }
  };
  output.onResult = [&](const cli::UnitResult& result) {
    lastResult = Clock::now();
    --running;
    ++results;
    const auto at = sockets.find(result.port);
    if (at == sockets.end() || at->second.units.empty()) {
      ++failures;
      std::cout << "station: a result for a socket that has no unit: " << result.port << " "
                << result.node << "\n";
      return;
    }
    Socket& socket = at->second;
    ++socket.results;
    const int unit = static_cast<int>(socket.units.size());
    sim::SimDevice& device = *socket.units.back();
    const double took = Seconds(result.ended - result.started);
    shortest = results == 1 ? took : std::min(shortest, took);
    longest = std::max(longest, took);
    total += took;
    std::string wrong;
    if (!result.outcome.ok()) {
      wrong = "failed (" + result.why + ")";
    } else if (result.outcome.unitPort != socket.port) {
      wrong = "ok for another socket: " + result.outcome.unitPort;
    } else if (!HoldsTheImages(device, tables)) {
      wrong = "reported ok, but its images differ";
    }
    if (!wrong.empty()) {
      ++failures;
      std::cout << "socket " << socket.port << ", unit " << unit << ": FAILED: " << wrong << "\n";
      for (std::size_t i = socket.unitFrom; i < socket.lines.size(); ++i) {
        std::cout << "    " << socket.lines[i] << "\n";
      }
      std::cout << DeviceState(device);
      if (options.log) {
        failedTranscripts.push_back(logDir + "/" +
                                    engine::UnitTranscriptName(result.port, result.started));
      }
    }
    if (results % 10 == 0) {
      std::cout << "station: " << results << " units done, " << failures << " failed"
                << std::endl;
    }
    // Pulled a moment after its result, from the event loop.
    QTimer::singleShot(50, [&socket] { socket.units.back()->Unplug(); });
  };
  output.onLeft = [&](const std::string& port) {
    const auto at = sockets.find(port);
    if (at == sockets.end()) return;
    Socket& socket = at->second;
    if (socket.results < perPort) {
      QTimer::singleShot(50, [&] { plugNext(socket); });
      return;
    }
    socket.done = true;
    if (std::all_of(sockets.begin(), sockets.end(), [](const auto& s) { return s.second.done; })) {
      ::kill(::getpid(), SIGINT);  // stops while waiting for the next units
    }
  };
  // A socket that sees no result for two minutes has stalled: the run is cut off (the second
  // interrupt aborts what is under way).
  QTimer watchdog;
  QObject::connect(&watchdog, &QTimer::timeout, [&] {
    if (Clock::now() - lastResult > std::chrono::minutes(2)) {
      std::cout << "station: no result for two minutes: stopped\n";
      ::kill(::getpid(), SIGINT);
      ::kill(::getpid(), SIGINT);
      watchdog.stop();
    }
  });
  watchdog.start(1000);
  for (auto& [port, socket] : sockets) {
    QTimer::singleShot(100, [&s = socket, &plugNext] { plugNext(s); });
  }

  cli::UpdateSetup setup;
  setup.bus = &CliRun::Bus();
  setup.tables = &tables;
  setup.allowSyntheticPayloads = true;  // the devices are simulated
  setup.wait = true;
  setup.parallel = true;
  setup.output = &output;
  setup.logDir = logDir;
  setup.updateLimitMs = 300000;
  const int code = cli::RunUpdate(setup);
  watchdog.stop();
  const double wall = Seconds(Clock::now() - begin);
  if (results < count) {
    failures += count - results;
    std::cout << "station: stopped after " << results << " of " << count << " units (status "
              << code << ")\n";
    for (auto& [port, socket] : sockets) {
      if (socket.done) continue;
      std::cout << "  socket " << port << ", after " << socket.results << " results:\n";
      for (std::size_t i = socket.unitFrom; i < socket.lines.size(); ++i) {
        std::cout << "    " << socket.lines[i] << "\n";
      }
      if (!socket.units.empty()) std::cout << DeviceState(*socket.units.back());
    }
  }
  // The transcripts are whole once the station has stopped.
  for (const std::string& path : failedTranscripts) {
    std::cout << "transcript " << path << ":\n";
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) std::cout << "    | " << line << "\n";
  }
  std::cout << "station: " << portCount << " sockets x " << perPort << " units, " << failures
            << " failed; an update took " << shortest << " to " << longest << " s (mean "
            << (results > 0 ? total / results : 0.0) << " s); " << mostAtOnce
            << " at most at once; " << wall << " s in all" << std::endl;
  for (auto& [port, socket] : sockets) {
    for (auto& unit : socket.units) unit->Unplug();
  }
  return failures;
}

// umockdev keeps a bounded table of the emulated nodes a process has opened, and every unit
// brings new nodes (one per identity it takes): a long soak runs in batches, each in a process of
// its own on a testbed of its own, with this many starts or units.
constexpr int kStartsPerProcess = 20;
constexpr int kUnitsPerProcess = 12;

// Runs this program again with `args` (under the same preload) and returns its exit status.
int RunBatch(const std::vector<std::string>& args) {
  std::cout.flush();
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char*> argv;
    static char self[] = "/proc/self/exe";
    argv.push_back(self);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(self, argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int Usage() {
  std::cerr << "usage: kernel_soak starts N | wait N | all STARTS UNITS | station PORTS UNITS"
               " [--busy=K] [--single] [--builtin] [--repeat-ms=M] [--log]\n";
  return 2;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  SoakOptions options;
  std::vector<std::string> words;
  for (const std::string& arg : args) {
    if (arg.rfind("--busy=", 0) == 0) {
      options.busy = std::atoi(arg.c_str() + 7);
    } else if (arg == "--single") {
      options.single = true;
    } else if (arg == "--builtin") {
      options.builtin = true;
    } else if (arg == "--log") {
      options.log = true;
    } else if (arg.rfind("--repeat-ms=", 0) == 0) {
      options.repeatMs = std::max(1, std::atoi(arg.c_str() + 12));
    } else {
      words.push_back(arg);
    }
  }
  int starts = 0;
  int units = 0;
  int stationPorts = 0;  // station: the sockets, each taking `units` units
  if (words.size() == 3 && words[0] == "station") {
    stationPorts = std::atoi(words[1].c_str());
    units = std::atoi(words[2].c_str());
    if (stationPorts < 1 || units < 1) return Usage();
  } else if (words.size() == 2 && words[0] == "starts") {
    starts = std::atoi(words[1].c_str());
  } else if (words.size() == 2 && words[0] == "wait") {
    units = std::atoi(words[1].c_str());
  } else if (words.size() == 3 && words[0] == "all") {
    starts = std::atoi(words[1].c_str());
    units = std::atoi(words[2].c_str());
  } else {
    return Usage();
  }
  if (starts < 0 || units < 0) return Usage();

  std::vector<std::string> flags;
  for (const std::string& arg : args) {
    if (arg.rfind("--", 0) == 0) flags.push_back(arg);
  }
  // The station: as many units per socket in a process as keep it within kUnitsPerProcess.
  const int stationPerProcess = std::max(1, kUnitsPerProcess / std::max(1, stationPorts));
  if (stationPorts > 0 && units > stationPerProcess) {
    int failed = 0;
    int batches = 0;
    for (int done = 0; done < units; done += stationPerProcess) {
      std::vector<std::string> batch = {"station", std::to_string(stationPorts),
                                        std::to_string(std::min(stationPerProcess, units - done))};
      batch.insert(batch.end(), flags.begin(), flags.end());
      failed += RunBatch(batch);
      ++batches;
    }
    std::cout << "soak total: the station on " << stationPorts << " sockets x " << units
              << " units (" << stationPorts * units << " units) in " << batches << " processes, "
              << failed << " failed" << std::endl;
    return failed == 0 ? 0 : 1;
  }
  // More than one batch: each in a process of its own; their failures are added up.
  if (stationPorts == 0 && (starts > kStartsPerProcess || units > kUnitsPerProcess)) {
    int failed = 0;
    int batches = 0;
    for (int done = 0; done < starts; done += kStartsPerProcess) {
      std::vector<std::string> batch = {"starts", std::to_string(std::min(kStartsPerProcess, starts - done))};
      batch.insert(batch.end(), flags.begin(), flags.end());
      const int status = RunBatch(batch);
      failed += status;
      ++batches;
    }
    for (int done = 0; done < units; done += kUnitsPerProcess) {
      std::vector<std::string> batch = {"wait", std::to_string(std::min(kUnitsPerProcess, units - done))};
      batch.insert(batch.end(), flags.begin(), flags.end());
      failed += RunBatch(batch);
      ++batches;
    }
    std::cout << "soak total: " << starts << " starts and " << units << " units in " << batches
              << " processes, " << failed << " failed" << std::endl;
    return failed == 0 ? 0 : 1;
  }

  KernelTestbed::Get();  // before anything opens a udev monitor
  TestApp();
  std::atomic<bool> spinning{true};
  std::vector<std::thread> busy;
  for (int i = 0; i < options.busy; ++i) {
    busy.emplace_back([&spinning] {
      volatile std::uint64_t n = 0;
      while (spinning.load(std::memory_order_relaxed)) n = n + 1;
    });
  }
  int failed = 0;
  {
    HidrawBridge bridge;
    hid::HidapiBus bus(0x0168);
    CliRun::BusSlot() = &bus;
    if (stationPorts > 0) {
      failed += RunStation(stationPorts, units, options, bridge);
    } else {
      if (starts > 0) failed += RunStarts(starts, options, bridge);
      if (units > 0) failed += RunWait(units, options, bridge);
    }
    CliRun::BusSlot() = nullptr;
  }
  spinning = false;
  for (auto& t : busy) t.join();
  std::cout << "soak: " << failed << " failed" << std::endl;
  KernelTestbed::Shutdown();
  return std::min(failed, 100);
}

}  // namespace
}  // namespace varnel::testing

int main(int argc, char** argv) { return varnel::testing::Main(argc, argv); }
