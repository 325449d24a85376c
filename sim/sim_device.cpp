#include "sim/sim_device.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "hid/virtual_bus.h"
#include "sim/sim_faults.h"

namespace varnel::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

// Frames of the running firmware: 10 02 <to> <from> <length> <code> <payload> 10 03 <xor>, where
// the length counts the code and the payload. Commands come to address 01 from 00; replies go
// out with 01 00 in those places.
constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kOwnAddress = 0x01;
constexpr std::size_t kFrameOverhead = 8;
constexpr std::size_t kMaxLengthByte = kReportBytes - kFrameOverhead;  // 56: one report
constexpr std::size_t kReportWithId = kReportBytes + 1;
constexpr std::uint8_t kLongLengthByte = 60;

// Commands of the running firmware.
constexpr std::uint8_t kCmdHello = 0x10;
constexpr std::uint8_t kCmdKeepAlive = 0x12;
constexpr std::uint8_t kCmdSecurityMode = 0x1A;
constexpr std::uint8_t kCmdParameter = 0xA8;
constexpr std::uint8_t kCmdDspChunk = 0x53;
constexpr std::uint8_t kCmdDspStart = 0x04;
constexpr std::uint8_t kCmdResetToUpdater = 0x08;

// Requests of the updater.
constexpr std::uint8_t kIspConnect = 0x80;
constexpr std::uint8_t kIspSync = 0x81;
constexpr std::uint8_t kIspVersion = 0x82;
constexpr std::uint8_t kIspDeviceId = 0x83;
constexpr std::uint8_t kIspConfig = 0x84;
constexpr std::uint8_t kIspStart = 0x85;
constexpr std::uint8_t kIspData = 0x00;
constexpr std::uint8_t kIspReset = 0x86;
constexpr std::size_t kStartImageBytes = 48;
constexpr std::size_t kDataImageBytes = 56;

constexpr std::size_t kChunkBytes = 32;
constexpr std::size_t kChunkPayload = 2 + kChunkBytes;
constexpr std::uint8_t kBadRecordNumber = 200;

std::string Hex(std::uint32_t value, int digits = 2) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void PutLe32(std::uint8_t* p, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

struct Frame {
  std::uint8_t code = 0;
  Bytes payload;
};

// Checks one command frame at the start of a report's 64 data bytes; empty with *why on fault.
std::optional<Frame> ParseCommandFrame(const std::uint8_t* d, std::string* why) {
  if (d[0] != kDle || d[1] != kStx) {
    *why = "does not start with 10 02";
    return std::nullopt;
  }
  if (d[2] != 0x00 || d[3] != kOwnAddress) {
    *why = "bytes 2 and 3 are " + Hex(d[2]) + " " + Hex(d[3]) + ", not 00 01";
    return std::nullopt;
  }
  const std::size_t length = d[4];
  if (length == 0 || length > kMaxLengthByte) {
    *why = "length byte " + std::to_string(length) + " outside 1 to 56";
    return std::nullopt;
  }
  if (d[5 + length] != kDle || d[6 + length] != kEtx) {
    *why = "no 10 03 after length " + std::to_string(length);
    return std::nullopt;
  }
  std::uint8_t check = 0;
  for (std::size_t i = 0; i < 7 + length; ++i) check ^= d[i];
  if (d[7 + length] != check) {
    *why = "check byte " + Hex(d[7 + length]) + ", expected " + Hex(check);
    return std::nullopt;
  }
  return Frame{d[5], Bytes(d + 6, d + 5 + length)};
}

Bytes ReplyFrame(std::uint8_t code, const Bytes& payload) {
  const std::size_t n = payload.size();
  Bytes frame(n + 9, 0);
  frame[0] = kDle;
  frame[1] = kStx;
  frame[2] = kOwnAddress;
  frame[3] = 0x00;
  frame[4] = static_cast<std::uint8_t>(n + 1);
  frame[5] = code;
  std::copy_n(payload.data(), n, frame.data() + 6);
  frame[6 + n] = kDle;
  frame[7 + n] = kEtx;
  std::uint8_t check = 0;
  for (std::size_t i = 0; i < 8 + n; ++i) check ^= frame[i];
  frame[8 + n] = check;
  return frame;
}

}  // namespace

UpdaterTiming UpdaterTiming::Defaults(ReportStyle style) {
  if (style == ReportStyle::Single) {
    // The host waits 20 ms after a program packet while more than 56 bytes remain, 200 ms after
    // the last ones and after the step requests (20 ms in its first update), 1000 ms after 0x85.
    return UpdaterTiming{Ms{300}, Ms{1300}, Ms{60}, Ms{300}};
  }
  return UpdaterTiming{Ms{2}, Ms{600}, Ms{2}, Ms{2}};
}

ParameterTable DefaultParameters() {
  ParameterTable table{};
  std::uint32_t x = 0x5EED1234u;
  for (auto& b : table) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  table[0] = 13;    // selector: the row starts at byte 5 + 16 x 13 = 213
  table[2] = 0x5A;  // mask
  return table;
}

std::uint32_t DeriveKey(const ParameterTable& table) {
  const std::size_t selector = table[0];
  const std::uint8_t mask = table[2];
  std::uint8_t row[8];
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = 5 + 16 * selector + i;
    row[i] = static_cast<std::uint8_t>((at < table.size() ? table[at] : 0) ^ mask);
  }
  std::uint32_t key = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    key |= static_cast<std::uint32_t>(row[j] ^ row[j + 4]) << (8 * j);
  }
  return key;
}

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
  std::uint64_t sessionReports = 0;
  std::uint64_t sessionFramed = 0;
  std::uint64_t sessionIsp = 0;
  std::uint64_t sessionSteps = 0;
  std::uint64_t sessionData = 0;
  std::uint64_t sessionChunks = 0;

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
  std::vector<Refusal> refusals;
  FaultSet faults;

  std::thread thread;  // touched only by the owner's constructor and destructor
};

namespace {
UpdaterTiming EffectiveTiming(const SimConfig& c) {
  if (c.zeroLatency) return UpdaterTiming{Ms{0}, Ms{0}, Ms{0}, Ms{0}};
  return c.updaterTiming.value_or(UpdaterTiming::Defaults(c.style));
}
}  // namespace

SimDevice::Impl::Impl(hid::VirtualBus& b, SimConfig c)
    : bus(b),
      cfg(std::move(c)),
      timing(EffectiveTiming(cfg)),
      runDelay(cfg.zeroLatency ? Ms{0} : cfg.runReplyDelay),
      device(std::make_shared<hid::VirtualDevice>(kVendorId, kRunProductId,
                                                  static_cast<std::uint16_t>(kReportWithId),
                                                  static_cast<std::uint16_t>(kReportWithId))),
      flash(cfg.mcuFlashBytes),
      dsp(cfg.dspMemoryBytes, 0),
      chunkSeen(cfg.dspMemoryBytes / kChunkBytes, false) {
  // The factory firmware: a recognisable pattern, so an erase and a partial write show.
  for (std::size_t i = 0; i < flash.size(); ++i) {
    flash[i] = static_cast<std::uint8_t>((i * 31 + 7) ^ (i >> 8));
  }
}

void SimDevice::Impl::Start() {
  std::weak_ptr<Impl> weak = weak_from_this();
  device->SetWriteHandler([weak](const std::uint8_t* report, std::size_t length) {
    if (auto self = weak.lock()) self->OnWrite(report, length);
  });
  thread = std::thread([this] { Run(); });
}

void SimDevice::Impl::OnWrite(const std::uint8_t* report, std::size_t length) {
  Arrival arrival{Clock::now(), Bytes(report, report + length)};
  {
    std::lock_guard lock(mu);
    if (stopping) return;
    arrivals.push_back(std::move(arrival));
    wake = true;
  }
  work.notify_one();
}

void SimDevice::Impl::Post(Control control) {
  std::unique_lock lock(mu);
  if (stopping) return;
  const std::uint64_t ticket = nextTicket++;
  controls.emplace_back(control, ticket);
  wake = true;
  work.notify_one();
  changed.wait(lock, [&] { return doneTicket >= ticket; });
}

std::optional<Clock::time_point> SimDevice::Impl::NextDeadline() const {
  std::optional<Clock::time_point> next;
  const auto consider = [&next](Clock::time_point t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& e : events) consider(e.due);
  if (streaming) consider(nextRepeat);
  if (!pending.empty()) consider(busyUntil);
  if (nextGarbage) consider(*nextGarbage);
  return next;
}

void SimDevice::Impl::Run() {
  std::unique_lock lock(mu);
  while (!stopping) {
    const auto deadline = NextDeadline();
    const auto woken = [this] { return wake || stopping; };
    if (deadline) {
      work.wait_until(lock, *deadline, woken);
    } else {
      work.wait(lock, woken);
    }
    if (stopping) break;
    wake = false;
    std::vector<Action> actions;
    std::uint64_t ticket = 0;
    Step(Clock::now(), actions, ticket);
    if (!actions.empty()) {
      lock.unlock();
      Execute(actions);
      lock.lock();
    }
    Publish(actions, ticket);
  }
}

void SimDevice::Impl::Step(Clock::time_point now, std::vector<Action>& actions,
                           std::uint64_t& ticket) {
  using K = Action::Kind;
  while (!controls.empty()) {
    const auto [control, id] = controls.front();
    controls.pop_front();
    ticket = id;
    const bool listed = mode != Mode::Absent;
    if (control == Control::PlugIn) {
      if (listed && !resetting) continue;
      CancelAll();
      if (listed) actions.push_back({K::Unplug, {}, 0, false, Action::Count::None});
      const bool updater = cfg.startInUpdater || !flashValid;
      Appear(updater ? Mode::Updater : Mode::Run, now, actions);
    } else {
      CancelAll();
      if (listed) actions.push_back({K::Unplug, {}, 0, false, Action::Count::None});
      mode = Mode::Absent;
    }
  }

  while (!arrivals.empty()) {
    Arrival a = std::move(arrivals.front());
    arrivals.pop_front();
    Arrive(std::move(a), actions);
  }

  // Before any reply of this step goes out, so no write that follows a reply slips through.
  if (mode != Mode::Absent && faults.FireReached(FaultKind::WriteFail, sessionReports)) {
    actions.push_back({K::WritesFail, {}, 0, true, Action::Count::None});
  }

  if (mode != Mode::Absent && !nextGarbage) {
    if (const auto ms = faults.Standing(FaultKind::Garbage)) nextGarbage = now + Ms{*ms};
  }

  // Due events, in time order.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.due < b.due; });
  while (!events.empty() && events.front().due <= now) {
    Event e = std::move(events.front());
    events.erase(events.begin());
    switch (e.kind) {
      case EventKind::Reply:
        for (auto& r : e.reports) {
          actions.push_back({K::Push, r, 0, false, Action::Count::None});
        }
        actions.back().count = Action::Count::Reply;
        if (e.updaterReply && cfg.style == ReportStyle::Streaming) {
          streaming = true;
          streamReply = e.reports.front();
          nextRepeat = now + cfg.repeatInterval;
        }
        break;
      case EventKind::Leave:
        actions.push_back({K::Unplug, {}, 0, false, Action::Count::None});
        mode = Mode::Absent;
        resetting = false;
        pending.clear();
        streaming = false;
        nextGarbage.reset();
        std::erase_if(events, [](const Event& x) { return x.kind == EventKind::Reply; });
        if (e.target != Mode::Absent) {
          events.push_back({now + cfg.returnDelay, EventKind::Return, {}, false, e.target});
        }
        break;
      case EventKind::Return:
        Appear(e.target, now, actions);
        break;
    }
  }

  // Requests wait while the device still works on the previous one.
  while (!pending.empty() && now >= busyUntil && mode != Mode::Absent && !resetting) {
    Arrival a = std::move(pending.front());
    pending.pop_front();
    Process(a, now);
    // A request answered without delay goes out in this same step.
    for (auto it = events.begin(); it != events.end();) {
      if (it->kind == EventKind::Reply && it->due <= now) {
        for (auto& r : it->reports) actions.push_back({K::Push, r, 0, false, Action::Count::None});
        actions.back().count = Action::Count::Reply;
        if (it->updaterReply && cfg.style == ReportStyle::Streaming) {
          streaming = true;
          streamReply = it->reports.front();
          nextRepeat = now + cfg.repeatInterval;
        }
        it = events.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (resetting) pending.clear();

  if (streaming && now >= nextRepeat) {
    actions.push_back({K::Push, streamReply, 0, false, Action::Count::Repeat});
    nextRepeat += cfg.repeatInterval;
    if (nextRepeat <= now) nextRepeat = now + cfg.repeatInterval;  // no burst after a stall
  }

  if (nextGarbage && now >= *nextGarbage) {
    actions.push_back({K::Push, GarbageReport(), 0, false, Action::Count::Garbage});
    const auto ms = faults.Standing(FaultKind::Garbage).value_or(100);
    nextGarbage = now + Ms{ms};
  }

  // Again for a device that came back in this step.
  if (mode != Mode::Absent && faults.FireReached(FaultKind::WriteFail, sessionReports)) {
    actions.push_back({K::WritesFail, {}, 0, true, Action::Count::None});
  }
}

void SimDevice::Impl::Appear(Mode m, Clock::time_point now, std::vector<Action>& actions) {
  using K = Action::Kind;
  mode = m;
  resetting = false;
  streaming = false;
  pending.clear();
  busyUntil = now;
  sessionReports = sessionFramed = sessionIsp = sessionSteps = sessionData = sessionChunks = 0;
  connected = false;
  programming = false;
  if (m == Mode::Run) {
    // The DSP program memory does not survive a reset.
    std::fill(dsp.begin(), dsp.end(), std::uint8_t{0});
    std::fill(chunkSeen.begin(), chunkSeen.end(), false);
    dspRunning = false;
    key = DeriveKey(cfg.parameters);
  }
  actions.push_back({K::Plug, {}, m == Mode::Run ? kRunProductId : kUpdaterProductId, false,
                     Action::Count::None});
  nextGarbage.reset();
  if (const auto ms = faults.Standing(FaultKind::Garbage)) nextGarbage = now + Ms{*ms};
}

void SimDevice::Impl::CancelAll() {
  events.clear();
  pending.clear();
  streaming = false;
  resetting = false;
  nextGarbage.reset();
}

void SimDevice::Impl::LeaveAt(Clock::time_point due, Mode target) {
  resetting = true;
  streaming = false;
  events.push_back({due, EventKind::Leave, {}, false, target});
}

void SimDevice::Impl::Arrive(Arrival a, std::vector<Action>& actions) {
  using K = Action::Kind;
  ++counters.reports;
  ++sessionReports;
  if (log.size() < cfg.logLimit) {
    log.push_back({a.time, mode, a.report});
  } else {
    ++counters.droppedLogEntries;
  }
  if (faults.Fire(FaultKind::ReadError, sessionReports)) {
    actions.push_back({K::ReadError, {}, 0, false, Action::Count::None});
  }
  if (mode == Mode::Absent) {
    Refuse(&a, "received while off the bus");
    return;
  }
  if (resetting) {
    Refuse(&a, "received while resetting");
    return;
  }
  // A new request ends the repetition of the previous reply, unless the updater is too busy
  // to replace what its IN endpoint holds.
  if (!(mode == Mode::Updater && faults.Standing(FaultKind::Slow))) streaming = false;
  pending.push_back(std::move(a));
}

void SimDevice::Impl::Process(const Arrival& a, Clock::time_point now) {
  if (a.report.size() != kReportWithId || a.report[0] != 0) {
    Refuse(&a, "report of " + std::to_string(a.report.size()) + " bytes with id " +
                   (a.report.empty() ? std::string("none") : Hex(a.report[0])) +
                   ", expected 65 bytes with id 00");
    return;
  }
  const std::uint8_t* data = a.report.data() + 1;
  if (mode == Mode::Run) {
    ProcessFramed(a, data, now);
  } else {
    ProcessIsp(a, data, now);
  }
}

void SimDevice::Impl::ProcessFramed(const Arrival& a, const std::uint8_t* data,
                                    Clock::time_point now) {
  std::string why;
  auto frame = ParseCommandFrame(data, &why);
  if (!frame) {
    ++counters.badFrames;
    Refuse(&a, "bad frame: " + why);
    return;
  }
  ++counters.framedCommands;
  ++sessionFramed;
  if (faults.Fire(FaultKind::LeaveRun, sessionFramed)) {
    LeaveAt(now, Mode::Absent);
    return;
  }
  const Bytes& p = frame->payload;
  const auto expect = [&](std::size_t size) {
    if (p.size() == size) return true;
    Refuse(&a, "command " + Hex(frame->code) + " with " + std::to_string(p.size()) +
                   " payload bytes, expected " + std::to_string(size));
    return false;
  };

  Bytes replyPayload;
  switch (frame->code) {
    case kCmdHello:
    case kCmdKeepAlive:
      if (!expect(0)) return;
      break;
    case kCmdSecurityMode:
      if (!expect(4)) return;
      break;
    case kCmdParameter:
      if (!expect(1)) return;
      if (p[0] > 10) {
        Refuse(&a, "parameter record " + std::to_string(p[0]) + " does not exist");
        return;
      }
      replyPayload = ParameterPayload(p[0]);
      break;
    case kCmdDspChunk: {
      if (!expect(kChunkPayload)) return;
      ++sessionChunks;
      if (faults.Fire(FaultKind::LeaveDsp, sessionChunks)) {
        LeaveAt(now, Mode::Absent);
        return;
      }
      const std::size_t index = static_cast<std::size_t>(p[0]) << 8 | p[1];
      if (index >= chunkSeen.size()) {
        Refuse(&a, "DSP chunk " + std::to_string(index) + " lies beyond the " +
                       std::to_string(dsp.size()) + "-byte program memory");
        return;
      }
      for (std::size_t i = 0; i < kChunkBytes; ++i) {
        const auto keyByte = static_cast<std::uint8_t>(key >> (8 * (i % 4)));
        dsp[kChunkBytes * index + i] = static_cast<std::uint8_t>(p[2 + i] ^ keyByte);
      }
      chunkSeen[index] = true;
      dspRunning = false;
      ++counters.dspChunks;
      break;
    }
    case kCmdDspStart:
      if (!expect(0)) return;
      CheckDspProgram(a);
      return;  // no reply
    case kCmdResetToUpdater:
      if (!expect(0)) return;
      LeaveAt(now + cfg.leaveDelay,
              faults.FireOnce(FaultKind::NoReturn) ? Mode::Absent : Mode::Updater);
      return;  // no reply
    default:
      Refuse(&a, "unknown command " + Hex(frame->code));
      return;
  }

  busyUntil = now + runDelay;
  bool withheld = faults.Fire(FaultKind::NoReplyRun, sessionFramed);
  // The closing exchange: the first 0x12 once a DSP chunk has come in.
  if (frame->code == kCmdKeepAlive && sessionChunks > 0 &&
      faults.FireOnce(FaultKind::NoReplyClose)) {
    withheld = true;
  }
  const bool twice = faults.Fire(FaultKind::DoubleReply, sessionFramed);
  if (faults.Fire(FaultKind::LongFrame, sessionFramed)) {
    // A frame longer than one report: its length byte above 56, the rest in a second report.
    replyPayload.resize(kLongLengthByte - 1, 0);
    Bytes frameBytes = ReplyFrame(frame->code, replyPayload);
    Bytes first(frameBytes.begin(), frameBytes.begin() + kReportBytes);
    Bytes second(frameBytes.begin() + kReportBytes, frameBytes.end());
    second.resize(kReportBytes, 0);
    if (!withheld) ScheduleReply(busyUntil, {first, second}, false);
    return;
  }
  Bytes reply = ReplyFrame(frame->code, replyPayload);
  reply.resize(kReportBytes, 0);
  if (withheld) return;
  if (twice) {
    ScheduleReply(busyUntil, {reply, reply}, false);  // both reports go out together
  } else {
    ScheduleReply(busyUntil, {reply}, false);
  }
}

Bytes SimDevice::Impl::ParameterPayload(std::uint8_t n) {
  const std::size_t size = n < 10 ? kRecordBytes : kLastRecordBytes;
  Bytes payload(1 + size);
  payload[0] = n;
  std::copy_n(cfg.parameters.data() + kRecordBytes * n, size, payload.data() + 1);
  if (n == 0) {
    if (const auto selector = faults.Standing(FaultKind::BadSelector)) {
      payload[1] = static_cast<std::uint8_t>(*selector);
    }
  }
  if (faults.Fire(FaultKind::BadRecordNumber, n)) payload[0] = kBadRecordNumber;
  if (faults.Fire(FaultKind::ShortRecord, n)) payload.resize(1 + size / 2);
  return payload;
}

void SimDevice::Impl::CheckDspProgram(const Arrival& a) {
  dspRunning = false;
  const std::size_t length = static_cast<std::size_t>(dsp[0]) << 8 | dsp[1];
  if (length < 8 || (length - 4) % 4 != 0 || length > dsp.size()) {
    Refuse(&a, "DSP program not started: header length " + std::to_string(length));
    return;
  }
  for (std::size_t k = 0; k * kChunkBytes < length; ++k) {
    if (!chunkSeen[k]) {
      Refuse(&a, "DSP program not started: chunk " + std::to_string(k) + " never arrived");
      return;
    }
  }
  const unsigned sum = 0u + dsp[length - 4] + dsp[length - 3] + dsp[length - 2] + dsp[length - 1];
  const unsigned stated = static_cast<unsigned>(dsp[2]) << 8 | dsp[3];
  if (sum != stated) {
    Refuse(&a, "DSP program not started: header sum " + std::to_string(stated) +
                   ", last word sums to " + std::to_string(sum));
    return;
  }
  dspRunning = true;
}

void SimDevice::Impl::ProcessIsp(const Arrival& a, const std::uint8_t* data,
                                 Clock::time_point now) {
  ++counters.updaterRequests;
  ++sessionIsp;
  if (faults.Fire(FaultKind::LeaveIsp, sessionIsp)) {
    LeaveAt(now, Mode::Absent);
    return;
  }
  const std::uint8_t code = data[0];
  constexpr std::uint8_t kKnown[] = {kIspConnect, kIspSync,  kIspVersion, kIspDeviceId,
                                     kIspConfig,  kIspStart, kIspData,    kIspReset};
  if (std::find(std::begin(kKnown), std::end(kKnown), code) == std::end(kKnown)) {
    Refuse(&a, "unknown updater request " + Hex(code));
    return;
  }
  if (data[1] != 0 || data[2] != 0 || data[3] != 0) {
    Refuse(&a, "request " + Hex(code) + ": bytes 1 to 3 are not zero");
    return;
  }
  if (!connected && code != kIspConnect) {
    Refuse(&a, "request " + Hex(code) + " before 80 (connect)");
    return;
  }
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kReportBytes; ++i) sum += data[i];
  Bytes reply(kReportBytes, 0);
  Ms processing = timing.step;

  switch (code) {
    case kIspConnect:
      connected = true;
      programming = false;
      break;
    case kIspSync:
      if (data[8] != data[4]) {
        Refuse(&a, "sync: byte 8 (" + Hex(data[8]) + ") differs from the packet number (" +
                       Hex(data[4]) + ")");
        return;
      }
      break;
    case kIspVersion:
      PutLe32(&reply[8], cfg.firmwareVersion);
      break;
    case kIspDeviceId:
      PutLe32(&reply[8], cfg.deviceId);
      break;
    case kIspConfig:
      PutLe32(&reply[8], cfg.config0);
      PutLe32(&reply[12], cfg.config1);
      break;
    case kIspStart: {
      const std::uint32_t start = Le32(data + 8);
      const std::uint32_t length = Le32(data + 12);
      if (length == 0 || std::uint64_t{start} + length > flash.size()) {
        Refuse(&a, "start: " + std::to_string(length) + " bytes at " + Hex(start, 8) +
                       " do not fit the " + std::to_string(flash.size()) + "-byte flash");
        return;
      }
      std::fill(flash.begin(), flash.end(), std::uint8_t{0xFF});
      startAddress = start;
      announced = length;
      received = static_cast<std::uint32_t>(std::min<std::size_t>(kStartImageBytes, length));
      std::copy_n(data + 16, received, flash.begin() + static_cast<std::ptrdiff_t>(start));
      programming = true;
      flashValid = received == announced;
      processing = timing.erase;
      break;
    }
    case kIspData: {
      if (!programming) {
        Refuse(&a, "program data before 85 (start)");
        return;
      }
      const std::size_t take = std::min<std::size_t>(kDataImageBytes, announced - received);
      const std::uint8_t* beyond = data + 8 + take;
      if (std::any_of(beyond, data + kReportBytes, [](std::uint8_t b) { return b != 0; })) {
        Refuse(&a, "more data than announced: " + std::to_string(received) + " of " +
                       std::to_string(announced) + " bytes received");
        return;
      }
      std::copy_n(data + 8, take,
                  flash.begin() + static_cast<std::ptrdiff_t>(startAddress + received));
      received += static_cast<std::uint32_t>(take);
      flashValid = received == announced;
      ++counters.programPackets;
      ++sessionData;
      processing = std::size_t{received} + kDataImageBytes < announced ? timing.data
                                                                       : timing.lastData;
      break;
    }
    case kIspReset: {
      if (!flashValid) {
        Refuse(&a, "reset with an unfinished image (" + std::to_string(received) + " of " +
                       std::to_string(announced) + " bytes): the updater comes back");
      }
      const Mode target = flashValid ? Mode::Run : Mode::Updater;
      LeaveAt(now + cfg.leaveDelay, faults.FireOnce(FaultKind::NoReturn) ? Mode::Absent : target);
      return;  // no reply
    }
    default:
      return;  // not reached: unknown requests are refused above
  }

  // The reply echoes the byte sum of the request and its packet number plus one.
  PutLe32(&reply[0], sum);
  PutLe32(&reply[4], Le32(data + 4) + 1);
  const bool wrongSum = code == kIspData ? faults.Fire(FaultKind::DataChecksum, sessionData)
                                         : faults.Fire(FaultKind::StepChecksum, ++sessionSteps);
  if (wrongSum) reply[0] ^= 0x01;
  if (const auto slow = faults.Standing(FaultKind::Slow)) processing = Ms{*slow};
  busyUntil = now + processing;
  if (faults.Fire(FaultKind::NoReplyIsp, sessionIsp)) return;
  ScheduleReply(busyUntil, {std::move(reply)}, true);
}

void SimDevice::Impl::ScheduleReply(Clock::time_point due, std::vector<Bytes> reports,
                                    bool updater) {
  events.push_back({due, EventKind::Reply, std::move(reports), updater, Mode::Absent});
}

void SimDevice::Impl::Refuse(const Arrival* a, std::string reason) {
  ++counters.refusals;
  refusals.push_back({a != nullptr ? a->time : Clock::now(), mode, std::move(reason),
                      a != nullptr ? a->report : Bytes{}});
}

Bytes SimDevice::Impl::GarbageReport() {
  Bytes report(kReportBytes);
  for (auto& b : report) {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    b = static_cast<std::uint8_t>(rng);
  }
  return report;
}

void SimDevice::Impl::Execute(std::vector<Action>& actions) {
  using K = Action::Kind;
  for (auto& a : actions) {
    switch (a.kind) {
      case K::Push:
        if (a.count == Action::Count::Repeat) {
          // A request that came in since this step was planned ends the repetition at once:
          // once the host's write has returned, no copy of the earlier reply follows it
          // (unless the updater is too slow to replace it, which the next step decides).
          std::lock_guard lock(mu);
          if (!arrivals.empty() || !streaming) {
            a.count = Action::Count::None;
            break;
          }
          device->PushInput(a.data);
          break;
        }
        device->PushInput(a.data);
        break;
      case K::Plug:
        device->SetWritesFail(false);
        device->SetIdentity(kVendorId, a.productId);
        bus.Plug(device);
        break;
      case K::Unplug:
        bus.Unplug(device);
        break;
      case K::ReadError:
        device->InjectReadError(EIO, 1);
        break;
      case K::WritesFail:
        device->SetWritesFail(a.flag);
        break;
    }
  }
}

void SimDevice::Impl::Publish(const std::vector<Action>& actions, std::uint64_t ticket) {
  using K = Action::Kind;
  using C = Action::Count;
  for (const auto& a : actions) {
    switch (a.kind) {
      case K::Plug:
        busMode = a.productId == kRunProductId ? Mode::Run : Mode::Updater;
        path = device->Plugged() ? std::string(device->Path()) : std::string();
        ++counters.arrivals;
        break;
      case K::Unplug:
        busMode = Mode::Absent;
        path.clear();
        ++counters.departures;
        break;
      default:
        break;
    }
    if (a.count == C::Reply) ++counters.replies;
    if (a.count == C::Repeat) ++counters.repeats;
    if (a.count == C::Garbage) ++counters.garbageReports;
  }
  if (ticket > doneTicket) doneTicket = ticket;
  ++generation;
  changed.notify_all();
}

SimDevice::SimDevice(hid::VirtualBus& bus, SimConfig config)
    : impl_(std::make_shared<Impl>(bus, std::move(config))) {
  impl_->Start();
}

SimDevice::~SimDevice() {
  impl_->Post(Impl::Control::Unplug);
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->work.notify_one();
  impl_->thread.join();
  impl_->device->SetWriteHandler(nullptr);
}

void SimDevice::PlugIn() { impl_->Post(Impl::Control::PlugIn); }
void SimDevice::Unplug() { impl_->Post(Impl::Control::Unplug); }

bool SimDevice::AddFault(std::string_view text, std::string* error) {
  bool ok = false;
  {
    std::lock_guard lock(impl_->mu);
    ok = impl_->faults.Add(text, error);
    impl_->wake = true;
  }
  impl_->work.notify_one();
  return ok;
}

void SimDevice::ClearFaults() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->faults.Clear();
    impl_->nextGarbage.reset();
    impl_->wake = true;
  }
  impl_->work.notify_one();
}

std::span<const FaultInfo> SimDevice::FaultList() { return FaultSet::List(); }

Mode SimDevice::CurrentMode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->busMode;
}

std::string SimDevice::Path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->path;
}

std::vector<std::uint8_t> SimDevice::McuFlash() const {
  std::lock_guard lock(impl_->mu);
  return impl_->flash;
}

std::uint32_t SimDevice::AnnouncedLength() const {
  std::lock_guard lock(impl_->mu);
  return impl_->announced;
}

std::uint32_t SimDevice::StartAddress() const {
  std::lock_guard lock(impl_->mu);
  return impl_->startAddress;
}

std::uint32_t SimDevice::ReceivedLength() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<std::uint8_t> SimDevice::DspMemory() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dsp;
}

bool SimDevice::DspRunning() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dspRunning;
}

std::uint32_t SimDevice::DeviceKey() const {
  std::lock_guard lock(impl_->mu);
  return impl_->key;
}

Counters SimDevice::GetCounters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counters;
}

std::vector<LoggedRequest> SimDevice::RequestLog() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<Refusal> SimDevice::Refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refusals;
}

bool SimDevice::WaitUntil(const std::function<bool()>& pred, Ms timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  for (;;) {
    const std::uint64_t seen = impl_->generation;
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->generation != seen; })) {
      lock.unlock();
      return pred();
    }
  }
}

}  // namespace varnel::sim
