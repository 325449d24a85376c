// The state of the simulated device and the declarations of its parts, shared by the files of
// sim/ alone: sim_device.cpp (construction and the readers), sim_thread.cpp (the device thread,
// its timing and faults), sim_firmware.cpp (the running firmware) and sim_updater.cpp (the
// resident updater).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hid/virtual_bus.h"
#include "sim/sim_device.h"
#include "sim/sim_faults.h"
#include "sim/sim_wire.h"

namespace varnel::sim {

using Clock = std::chrono::steady_clock;
using wire::Bytes;

struct SimDevice::Impl : std::enable_shared_from_this<Impl> {
  Impl(hid::VirtualBus& b, SimConfig c);

  // ---- everything below is guarded by mu ----
  enum class Control { PlugIn, Unplug };
  struct Arrival {
    Clock::time_point time;
    Bytes report;
  };
  enum class EventKind { Reply, Leave, Return };
  struct Event {
    Clock::time_point due;
    EventKind kind;
    std::vector<Bytes> reports;  // Reply: one report, two for a frame above one report
    bool updaterReply = false;   // Reply: streamed in the streaming style
    Mode target = Mode::Absent;  // Leave/Return: where the device comes back
  };
  // A bus operation, run by the device thread without mu held (a repetition excepted, see
  // Execute).
  struct Action {
    enum class Kind { Push, Plug, Unplug, ReadError, WritesFail } kind;
    Bytes data;
    std::uint16_t productId = 0;
    bool flag = false;
    enum class Count { None, Reply, Repeat, Garbage } count = Count::None;
  };

  void Start();
  void OnWrite(const std::uint8_t* report, std::size_t length);
  void Post(Control control);
  void Run();
  std::optional<Clock::time_point> NextDeadline() const;
  void Step(Clock::time_point now, std::vector<Action>& actions, std::uint64_t& ticket);
  void Execute(std::vector<Action>& actions);
  void Publish(const std::vector<Action>& actions, std::uint64_t ticket);
  void SendReply(const Event& e, Clock::time_point now, std::vector<Action>& actions);

  void Appear(Mode mode, Clock::time_point now, std::vector<Action>& actions);
  void CancelAll();
  void LeaveAt(Clock::time_point due, Mode target);
  void Arrive(Arrival arrival, std::vector<Action>& actions);
  void Process(const Arrival& arrival, Clock::time_point now);
  void ProcessFramed(const Arrival& arrival, const std::uint8_t* data, Clock::time_point now);
  void ProcessIsp(const Arrival& arrival, const std::uint8_t* data, Clock::time_point now);
  Bytes ParameterPayload(std::uint8_t n);
  void CheckDspProgram(const Arrival& arrival);
  void ScheduleReply(Clock::time_point due, std::vector<Bytes> reports, bool updater);
  void Refuse(const Arrival* arrival, std::string reason);
  Bytes GarbageReport();

  hid::VirtualBus& bus;
  const SimConfig cfg;
  const UpdaterTiming timing;
  const Ms runDelay;
  const std::shared_ptr<hid::VirtualDevice> device;

  mutable std::mutex mu;
  std::condition_variable work;             // wakes the device thread
  mutable std::condition_variable changed;  // wakes WaitUntil and the control calls
  std::uint64_t generation = 0;
  bool wake = false;
  bool stopping = false;
  std::deque<std::pair<Control, std::uint64_t>> controls;
  std::uint64_t nextTicket = 1;
  std::uint64_t doneTicket = 0;
  std::deque<Arrival> arrivals;  // queued by the write handler

  Mode mode = Mode::Absent;     // what runs on the device (Absent while away)
  Mode busMode = Mode::Absent;  // what the bus lists
  std::string path;
  bool resetting = false;       // a departure is scheduled; requests are ignored
  std::deque<Arrival> pending;  // waiting for the device to finish the previous request
  Clock::time_point busyUntil{};
  std::vector<Event> events;
  bool streaming = false;
  Bytes streamReply;
  Clock::time_point nextRepeat{};
  std::optional<Clock::time_point> nextGarbage;
  std::uint32_t rng = 0x9E3779B9u;

  // Counts since the device last appeared on the bus (the K of the faults).
  struct SessionCounts {
    std::uint64_t reports = 0;
    std::uint64_t framed = 0;  // framed commands
    std::uint64_t isp = 0;     // updater requests
    std::uint64_t steps = 0;   // updater step requests (all but 0x00)
    std::uint64_t data = 0;    // program packets
    std::uint64_t chunks = 0;  // DSP chunks
  } session;

  Bytes flash;
  bool flashValid = true;  // holds a whole image (the factory one at first)
  bool connected = false;
  bool programming = false;
  std::uint32_t announced = 0;
  std::uint32_t startAddress = 0;
  std::uint32_t received = 0;
  Bytes dsp;
  std::vector<bool> chunkSeen;
  bool dspRunning = false;
  std::uint32_t key = 0;

  Counters counters;
  std::vector<LoggedRequest> log;
  std::vector<Clock::time_point> pushTimes;
  std::vector<Refusal> refusals;
  FaultSet faults;

  std::thread thread;  // touched only by the owner's constructor and destructor
};

}  // namespace varnel::sim
