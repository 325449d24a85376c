// The reply gate: which input reports of the held device reach the command channel.
//
// In run mode the gate is open or closed, and a report older than the channel is never passed on.
// During the ISP each request is answered by the updater once its reply is due, a set interval
// after the request was handed to the channel and after it was written, whichever is later; an
// updater may repeat its previous reply until the request reaches it, so a report that came
// before that moment answers nothing. Each opening of the gate admits one reply. The gate also
// remembers the last report it heard from the device and marks a reply taken that repeats it:
// a repeat that does not echo the request is the updater's previous reply still coming (a slow
// updater, or one an earlier run left), not the answer.
//
// Its share on the controller's read thread: until the reply is due the read thread need not read
// at all, and it drops what came before that moment for certain (and what it read late that
// repeats the last reply taken), so a streaming updater's copies never cross to the
// user-interface thread.
//
// Threads: the user-interface thread calls everything but these: WriteBegan and Written (the
// channel's writer thread), WantedFrom, Keeps, KeepsTimed and RepeatsLastReply (read threads).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace varnel::engine {

class ReplyGate {
 public:
  using Clock = std::chrono::steady_clock;

  // What became of a report.
  enum class Verdict {
    Taken,          // passed on to the channel
    Closed,         // the gate was closed
    BeforeChannel,  // it reached the host before the channel was opened, for certain
    NotWritten,     // during the ISP: the request the gate waits for is not written yet
    BeforeDue,      // during the ISP: it came before the reply was due
  };
  struct Admission {
    Verdict verdict = Verdict::Closed;
    // The gate was closed but its tick was due before the report came (the user-interface
    // thread was too busy to run the tick first): the gate opens now, whatever the verdict.
    bool opensLate = false;
  };
  // A report as the read thread took it: `arrival` when it reached the host, where known;
  // `latest` the latest moment it can have reached the host (a report read late waited in the
  // queue for an unknown time), `arrival` when not given.
  struct Report {
    std::optional<Clock::time_point> arrival;
    std::optional<Clock::time_point> latest;
    const std::uint8_t* bytes = nullptr;  // after the report id
    std::size_t size = 0;
  };

  // ---- user-interface thread ----
  // A channel was opened at `now`: nothing older is passed on, the read thread drops nothing,
  // and no reply has been taken yet on it.
  void ChannelOpened(Clock::time_point now);
  // The read thread drops nothing from now on (a channel released, or a run-mode one opened).
  void ClearReadShare();
  // The report the read share let through was not the reply (see KeepOnRead): it wants reports
  // from the reply's due time again. Returns whether that moved earlier (the read thread must
  // then ask again).
  bool ReopenReadShare();
  // The ISP's request has just been handed to the channel: its reply is due `interval` from
  // `now` (and from its write). Returns whether the moment the read thread waits for moved
  // earlier (it must then ask again).
  bool Arm(Clock::time_point now, std::chrono::milliseconds interval);
  // The request the gate waits for is being handed to the channel: until it has been written no
  // report is its reply. With `beganToo` also the moment its write began is unknown until then
  // (the closing exchange, whose answer is what came after that moment).
  void RequestPending(bool beganToo = false);
  // Whether the gate passes reports on (in run mode, or once the ISP's tick has run).
  void SetOpen(bool open) { open_ = open; }
  bool IsOpen() const { return open_; }
  // When the tick that opens the gate is due (set by Arm).
  Clock::time_point DueAt() const { return dueAt_; }
  Clock::time_point ChannelOpenedAt() const { return channelOpenedAt_; }
  // During the ISP: the earliest arrival of a report that may be the reply to the request the
  // gate waits for: its interval after it was armed and after it was written, whichever is
  // later. Empty while the request has not been written.
  std::optional<Clock::time_point> ReplyDueAt() const;
  // What becomes of `report`: `tickPending` whether the tick that opens the gate is still to
  // run, `ispGating` whether the ISP's rules apply (each reply due after its request).
  Admission Admits(const Report& report, bool tickPending, bool ispGating) const;
  // The ISP took `report` as its reply: the gate closes, and the read thread knows it as the
  // reply the updater repeats until its next request arrives.
  void Took(const std::uint8_t* bytes, std::size_t size);
  // Whether the report taken last repeats the report heard before it (see Heard): an updater
  // that has not taken in the request yet (it may be slow to, or still answer an earlier run's
  // request) repeats its previous reply, while the request's own reply echoes the request's byte
  // sum.
  bool TookARepeat() const { return tookRepeat_; }
  // When the write of the request began and when it returned; empty until then.
  std::optional<Clock::time_point> WriteBeganAt() const;
  std::optional<Clock::time_point> WrittenAt() const;

  // ---- writer thread ----
  void WriteBegan(Clock::time_point at);
  // The write returned at `at`: the reply is due its interval after that at the earliest.
  void Written(Clock::time_point at);

  // ---- read threads ----
  // From when reports are wanted (the epoch while the read thread may drop nothing).
  Clock::time_point WantedFrom() const;
  // False for a report that the gate would drop as having come before the reply was due.
  bool Keeps(Clock::time_point arrival) const;
  // The same for a report that came between `arrival` and `latest` (report id first): one that
  // may have come before the reply was due is dropped only when it repeats the last reply taken.
  bool KeepsTimed(Clock::time_point arrival, Clock::time_point latest, const std::uint8_t* report,
                  std::size_t length) const;
  // KeepsTimed for the report the read thread is about to hand over: during the ISP one report
  // crosses per request, so a report kept closes the read share until the next request's reply
  // can be due (this one's interval after it, at the earliest; a shorter next interval moves it
  // earlier again through Arm). The read thread then does not read the copies a streaming
  // updater sends meanwhile, nor wake for them.
  bool KeepOnRead(Clock::time_point arrival, Clock::time_point latest, const std::uint8_t* report,
                  std::size_t length);
  // Whether `bytes` (after the report id) equal the last reply taken. Any thread.
  bool RepeatsLastReply(const std::uint8_t* bytes, std::size_t size) const;

  // ---- any thread ----
  // A report of the held device that the gate did not take; `replyAwaited` whether an ISP step
  // awaits its reply. One that is no reply to a request awaited (it came while none was, or
  // before the request was written for certain; one that came after the write may be its reply,
  // come early) is what the device was last heard to send, the reply an updater repeats until a
  // request reaches it. Kept across channels (the device's stream does not restart).
  void Heard(const Report& report, bool replyAwaited);

 private:
  // Whether a report may have come at `due` or later, as a reply: it came then for certain, or
  // it was read late and is not a repeat of the last reply taken.
  bool CameFrom(Clock::time_point due, const Report& report) const;

  bool open_ = false;
  Clock::time_point channelOpenedAt_{};
  Clock::time_point dueAt_{};
  std::chrono::milliseconds interval_{0};
  // dueAt_ for the read thread (ns since the clock's epoch), 0 while it may drop nothing; a
  // write moves it to its own time plus the interval when that is later.
  std::atomic<std::int64_t> readDueNs_{0};
  std::atomic<std::int64_t> intervalNs_{0};
  // When the writer thread last began and finished writing a report (ns); the maximum while the
  // request awaited has not been written.
  std::atomic<std::int64_t> writeBeganNs_{0};
  std::atomic<std::int64_t> writtenNs_{0};
  bool tookRepeat_ = false;
  mutable std::mutex lastReplyMutex_;
  std::vector<std::uint8_t> lastReply_;  // under lastReplyMutex_
  std::vector<std::uint8_t> heard_;      // the last report heard; under lastReplyMutex_
};

}  // namespace varnel::engine
