// The device thread: it takes the queued writes and the plug/unplug calls, holds each request
// for the device's processing time, sends replies when they are due (repeating updater replies
// in the streaming style), leaves the bus and comes back, and commits the switched-on faults.
#include <sys/prctl.h>

#include <algorithm>
#include <cerrno>

#include "sim/sim_impl.h"

namespace varnel::sim {

using namespace wire;

// The write handler keeps a weak pointer because this object owns the device that receives the
// handler: a shared pointer there could keep both alive forever, and a write after this object has
// gone finds nothing to lock. The thread captures plain this, so it must be joined before the
// object is destroyed. weak_from_this needs an owning shared_ptr to exist, so the constructor
// cannot do this work.
void SimDevice::Impl::Start() {
  std::weak_ptr<Impl> weak = weak_from_this();
  device->SetWriteHandler([weak](const std::uint8_t* report, std::size_t length) {
    if (auto self = weak.lock()) self->OnWrite(report, length);
  });
  thread = std::thread([this] { Run(); });
}

// Runs on the writer's thread and just queues the report, so a write never waits for the simulated
// processing time. The arrival time is taken before the lock, so it does not include a wait for
// mu.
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

// Blocks until the device thread has carried out the bus operations of this control, since Publish
// raises doneTicket after Execute. Calling it on the device thread would make that thread wait for
// itself. While stopping, it returns at once and queues nothing.
void SimDevice::Impl::Post(Control control) {
  std::unique_lock lock(mu);
  if (stopping) return;
  const std::uint64_t ticket = nextTicket++;
  controls.emplace_back(control, ticket);
  wake = true;
  work.notify_one();
  changed.wait(lock, [&] { return doneTicket >= ticket; });
}

// Finds the earliest moment at which Step has work to do by the clock; empty lets Run sleep until
// it is notified. A new timed activity in Step has to be considered here too, or it would run only
// at the next unrelated wake-up.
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
  // A device keeps its own time: the firmware's reply delay and the updater's repeats every
  // millisecond come when they are due, not up to the kernel's default timer slack (50 us) late,
  // as a thread's timed waits otherwise do. Best effort.
  (void)prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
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

// Plans one round with mu held: it changes the state and lists the bus operations in the order in
// which Execute must run them. Controls are applied before arrivals, so a write queued together
// with an unplug meets an absent device.
void SimDevice::Impl::Step(Clock::time_point now, std::vector<Action>& actions,
                           std::uint64_t& ticket) {
  using K = Action::Kind;
  while (!controls.empty()) {
    const auto [control, id] = controls.front();
    controls.pop_front();
    // Tickets rise in queue order, so the last one stands for the whole batch: when tickets 3 and
    // 4 are taken together, publishing 4 releases both callers.
    ticket = id;
    const bool listed = mode != Mode::Absent;
    if (control == Control::PlugIn) {
      // A device that is listed and staying needs no bus operation, yet its ticket is still
      // published. One that is about to leave is instead unplugged and plugged in anew, with the
      // scheduled departure cancelled.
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
  if (mode != Mode::Absent && faults.FireReached(FaultKind::WriteFail, session.reports)) {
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
        SendReply(e, now, actions);
        break;
      case EventKind::Leave:
        actions.push_back({K::Unplug, {}, 0, false, Action::Count::None});
        mode = Mode::Absent;
        resetting = false;
        pending.clear();
        streaming = false;
        nextGarbage.reset();
        // Replies still waiting belong to the session that has just ended and must not be pushed
        // once the device is off the bus.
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
        SendReply(*it, now, actions);
        it = events.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (resetting) pending.clear();

  if (streaming && now >= nextRepeat) {
    actions.push_back({K::Push, streamReply, 0, false, Action::Count::Repeat});
    // Counting from the previous due time keeps the rate steady when the thread wakes slightly
    // late.
    nextRepeat += cfg.repeatInterval;
    if (nextRepeat <= now) nextRepeat = now + cfg.repeatInterval;  // no burst after a stall
  }

  if (nextGarbage && now >= *nextGarbage) {
    actions.push_back({K::Push, GarbageReport(), 0, false, Action::Count::Garbage});
    const auto ms = faults.Standing(FaultKind::Garbage).value_or(100);
    nextGarbage = now + Ms{ms};
  }

  // Again for a device that came back in this step.
  if (mode != Mode::Absent && faults.FireReached(FaultKind::WriteFail, session.reports)) {
    actions.push_back({K::WritesFail, {}, 0, true, Action::Count::None});
  }
}

void SimDevice::Impl::SendReply(const Event& e, Clock::time_point now,
                                std::vector<Action>& actions) {
  for (const auto& r : e.reports) {
    actions.push_back({Action::Kind::Push, r, 0, false, Action::Count::None});
  }
  // The mark goes on the last report, so a frame split over two reports counts as one reply.
  actions.back().count = Action::Count::Reply;
  if (e.updaterReply && cfg.style == ReportStyle::Streaming) {
    streaming = true;
    streamReply = e.reports.front();
    nextRepeat = now + cfg.repeatInterval;
  }
}

// Begins a new session: the counts that decide when faults fire restart at zero, and the updater
// expects a new connect. The flash and flashValid are kept, so after an unfinished update the next
// PlugIn brings up the updater again.
void SimDevice::Impl::Appear(Mode m, Clock::time_point now, std::vector<Action>& actions) {
  using K = Action::Kind;
  mode = m;
  resetting = false;
  streaming = false;
  pending.clear();
  busyUntil = now;
  session = {};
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

// Leaves mode and the bus alone; the caller queues the Unplug. Clearing the events also drops a
// scheduled Return, so an unplugged device does not come back by itself.
void SimDevice::Impl::CancelAll() {
  events.clear();
  pending.clear();
  streaming = false;
  resetting = false;
  nextGarbage.reset();
}

// The departure goes through the event list even when it is due now: Process runs after the due
// events, so the next round performs it, without sleeping because the deadline has passed. Until
// then Arrive refuses new reports. With target Absent no Return follows.
void SimDevice::Impl::LeaveAt(Clock::time_point due, Mode target) {
  resetting = true;
  streaming = false;
  events.push_back({due, EventKind::Leave, {}, false, target});
}

void SimDevice::Impl::Arrive(Arrival a, std::vector<Action>& actions) {
  using K = Action::Kind;
  // Counting and logging come before the refusals below, so refused reports are included. The log
  // keeps the first logLimit reports; later ones are just counted as dropped.
  ++counters.reports;
  ++session.reports;
  if (log.size() < cfg.logLimit) {
    log.push_back({a.time, mode, a.report});
  } else {
    ++counters.droppedLogEntries;
  }
  if (faults.Fire(FaultKind::ReadError, session.reports)) {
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
  // After this check the handlers may read data[0] to data[63] without testing the length
  // themselves.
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

void SimDevice::Impl::ScheduleReply(Clock::time_point due, std::vector<Bytes> reports,
                                    bool updater) {
  events.push_back({due, EventKind::Reply, std::move(reports), updater, Mode::Absent});
}

// Records the refusal without sending anything or touching the session; the caller decides whether
// to go on.
void SimDevice::Impl::Refuse(const Arrival* a, std::string reason) {
  ++counters.refusals;
  refusals.push_back({a != nullptr ? a->time : Clock::now(), mode, std::move(reason),
                      a != nullptr ? a->report : Bytes{}});
}

Bytes SimDevice::Impl::GarbageReport() {
  Bytes report(kReportBytes);
  for (auto& b : report) {
    // One 32-bit xorshift step per byte, of which the low 8 bits are used. A non-zero state never
    // becomes zero, and the fixed starting value makes the sequence repeatable.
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
          if (pushTimes.size() < cfg.logLimit) pushTimes.push_back(Clock::now());
          device->PushInput(a.data);
          break;
        }
        {
          std::lock_guard lock(mu);
          if (pushTimes.size() < cfg.logLimit) pushTimes.push_back(Clock::now());
        }
        device->PushInput(a.data);
        break;
      case K::Plug:
        device->SetWritesFail(false);
        device->SetIdentity(kVendorId, a.productId);
        bus.Plug(device, cfg.port);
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

// Runs with mu held after the bus operations, so whoever wakes on changed sees a busMode, path and
// counters that match what was done. It also notifies after a round without actions, because a
// ticket may have been completed.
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

}  // namespace varnel::sim
