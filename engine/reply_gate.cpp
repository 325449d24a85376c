#include "engine/reply_gate.h"

#include <algorithm>
#include <limits>

namespace varnel::engine {

namespace {

constexpr std::int64_t kUnwritten = std::numeric_limits<std::int64_t>::max();

std::int64_t Ns(ReplyGate::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

ReplyGate::Clock::time_point At(std::int64_t ns) {
  return ReplyGate::Clock::time_point(std::chrono::nanoseconds(ns));
}

bool SameBytes(const std::vector<std::uint8_t>& kept, const std::uint8_t* bytes,
               std::size_t size) {
  return !kept.empty() && kept.size() == size && std::equal(kept.begin(), kept.end(), bytes);
}

}  // namespace

void ReplyGate::ChannelOpened(Clock::time_point now) {
  ClearReadShare();
  {
    std::lock_guard lock(lastReplyMutex_);
    lastReply_.clear();
  }
  channelOpenedAt_ = now;
}

void ReplyGate::ClearReadShare() { readDueNs_.store(0, std::memory_order_release); }

bool ReplyGate::Arm(Clock::time_point now, std::chrono::milliseconds interval) {
  dueAt_ = now + interval;
  interval_ = interval;
  intervalNs_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count(),
                    std::memory_order_release);
  const std::int64_t due = Ns(dueAt_);
  const std::int64_t before = readDueNs_.exchange(due, std::memory_order_acq_rel);
  return before > due;  // the gate only moves later, but no pause may outlast it
}

void ReplyGate::RequestPending(bool beganToo) {
  if (beganToo) {
    writeBeganNs_.store(kUnwritten, std::memory_order_release);
  }
  writtenNs_.store(kUnwritten, std::memory_order_release);
}

std::optional<ReplyGate::Clock::time_point> ReplyGate::ReplyDueAt() const {
  const std::optional<Clock::time_point> written = WrittenAt();
  if (!written) {
    return std::nullopt;  // the request the gate waits for has not been written yet
  }
  // The interval counts from the write: a request written late (the write itself may block in
  // the kernel for milliseconds, or the writer thread run late on a busy machine) still gives
  // the device that whole interval to take it in.
  return std::max(dueAt_, *written + interval_);
}

bool ReplyGate::CameFrom(Clock::time_point due, const Report& report) const {
  if (*report.arrival >= due) {
    return true;
  }
  // Read late: it came between `arrival` and `latest`. It is the reply unless it repeats the
  // last one taken, which is what the updater sends until the next request reaches it (an
  // updater that answers once has nothing else in the queue, and its one reply must not be lost
  // to a read thread that woke late).
  if (!report.latest || *report.latest < due || report.bytes == nullptr) {
    return false;
  }
  return !RepeatsLastReply(report.bytes, report.size);
}

ReplyGate::Admission ReplyGate::Admits(const Report& report, bool tickPending,
                                       bool ispGating) const {
  Admission admission;
  if (!open_) {
    if (!report.arrival || !tickPending || !CameFrom(dueAt_, report)) {
      admission.verdict = Verdict::Closed;
      return admission;
    }
    // The tick is late (the user-interface thread was busy) and this report came after it was
    // due: without this, a device that answers once could have its only reply dropped.
    admission.opensLate = true;
  }
  if (report.arrival) {
    // A report that was queued when the read thread began its read (it may start or wake late)
    // carries an arrival no later than it came, possibly long before: only one that came before
    // the channel was opened for certain is older than it.
    if (report.latest.value_or(*report.arrival) < channelOpenedAt_) {
      admission.verdict = Verdict::BeforeChannel;
      return admission;
    }
    if (ispGating) {
      // The updater may repeat its previous reply until the request reaches it: a report that
      // came before the reply was due answers nothing the gate waits for, even when it is
      // handled only after the tick.
      const std::optional<Clock::time_point> due = ReplyDueAt();
      if (!due) {
        admission.verdict = Verdict::NotWritten;
        return admission;
      }
      if (!CameFrom(*due, report)) {
        admission.verdict = Verdict::BeforeDue;
        return admission;
      }
    }
  }
  admission.verdict = Verdict::Taken;
  return admission;
}

void ReplyGate::Took(const std::uint8_t* bytes, std::size_t size) {
  open_ = false;  // each opening of the gate admits one reply
  tookRepeat_ = false;
  if (bytes != nullptr) {
    std::lock_guard lock(lastReplyMutex_);
    tookRepeat_ = SameBytes(heard_, bytes, size);
    heard_.assign(bytes, bytes + size);
    lastReply_.assign(bytes, bytes + size);
  }
}

void ReplyGate::Heard(const Report& report, bool replyAwaited) {
  if (report.bytes == nullptr) {
    return;
  }
  if (replyAwaited) {
    const std::optional<Clock::time_point> written = WrittenAt();
    const std::optional<Clock::time_point> cameBy = report.latest ? report.latest : report.arrival;
    if (written && !(cameBy && *cameBy < *written)) {
      return;  // may be the reply to the request awaited
    }
  }
  std::lock_guard lock(lastReplyMutex_);
  heard_.assign(report.bytes, report.bytes + report.size);
}

std::optional<ReplyGate::Clock::time_point> ReplyGate::WriteBeganAt() const {
  const std::int64_t ns = writeBeganNs_.load(std::memory_order_acquire);
  return ns == kUnwritten ? std::nullopt : std::optional(At(ns));
}

std::optional<ReplyGate::Clock::time_point> ReplyGate::WrittenAt() const {
  const std::int64_t ns = writtenNs_.load(std::memory_order_acquire);
  return ns == kUnwritten ? std::nullopt : std::optional(At(ns));
}

void ReplyGate::WriteBegan(Clock::time_point at) {
  writeBeganNs_.store(Ns(at), std::memory_order_release);
}

void ReplyGate::Written(Clock::time_point at) {
  const std::int64_t writtenNs = Ns(at);
  writtenNs_.store(writtenNs, std::memory_order_release);
  // The read thread's share moves with a late write too, never earlier. A share cleared
  // meanwhile stays cleared.
  std::int64_t dueNs = readDueNs_.load(std::memory_order_acquire);
  const std::int64_t afterWrite = writtenNs + intervalNs_.load(std::memory_order_acquire);
  while (dueNs != 0 && afterWrite > dueNs &&
         !readDueNs_.compare_exchange_weak(dueNs, afterWrite, std::memory_order_acq_rel)) {
  }
}

ReplyGate::Clock::time_point ReplyGate::WantedFrom() const {
  return At(readDueNs_.load(std::memory_order_acquire));
}

bool ReplyGate::Keeps(Clock::time_point arrival) const {
  // The same comparison as Admits with ReplyDueAt (the share moves with a late write as that
  // does): a report that came at the very moment it was due is kept.
  return arrival >= WantedFrom();
}

bool ReplyGate::KeepsTimed(Clock::time_point arrival, Clock::time_point latest,
                           const std::uint8_t* report, std::size_t length) const {
  if (!Keeps(latest)) {
    return false;  // came before the reply was due for certain
  }
  if (Keeps(arrival) || report == nullptr || length < 1) {
    return true;
  }
  return !RepeatsLastReply(report + 1, length - 1);
}

bool ReplyGate::KeepOnRead(Clock::time_point arrival, Clock::time_point latest,
                           const std::uint8_t* report, std::size_t length) {
  std::int64_t dueNs = readDueNs_.load(std::memory_order_acquire);
  if (!KeepsTimed(arrival, latest, report, length)) {
    return false;
  }
  if (dueNs != 0) {
    // Unless the user-interface thread moved the share meanwhile (its move stands).
    const std::int64_t next = std::max(dueNs, Ns(latest)) + intervalNs_.load(std::memory_order_acquire);
    readDueNs_.compare_exchange_strong(dueNs, next, std::memory_order_acq_rel);
  }
  return true;
}

bool ReplyGate::ReopenReadShare() {
  const std::int64_t wanted = Ns(ReplyDueAt().value_or(dueAt_));
  std::int64_t current = readDueNs_.load(std::memory_order_acquire);
  while (current != 0 && current > wanted) {
    if (readDueNs_.compare_exchange_weak(current, wanted, std::memory_order_acq_rel)) {
      return true;
    }
  }
  return false;
}

bool ReplyGate::RepeatsLastReply(const std::uint8_t* bytes, std::size_t size) const {
  std::lock_guard lock(lastReplyMutex_);
  return SameBytes(lastReply_, bytes, size);
}

}  // namespace varnel::engine
