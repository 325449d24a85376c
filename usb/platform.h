// The few operating-system services the transport needs, built on the C++ library and Qt Core:
// auto-reset events with a wait on several of them, a lock, a high-resolution counter, posting a
// call to the user-interface thread, and a synchronous call into that thread that the calling
// worker abandons as soon as it is told to stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class QObject;

namespace varnel::usb::platform {

// ---------------------------------------------------------------------------------------------
// Events and waits

// An auto-reset event: Set() leaves it signalled until one wait takes it, which resets it.
// Setting a signalled event again changes nothing (the two sets wake one wait).
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  // Clears the signal without waiting.
  void Reset();
  // Takes the signal if set; never blocks.
  bool TryTake();

 private:
  friend int WaitAny(Event* const* events, std::size_t count, std::int32_t timeoutMs);
  struct Waiter;
  std::mutex mutex_;
  bool signalled_ = false;
  std::vector<Waiter*> waiters_;
};

inline constexpr int kWaitTimeout = -1;
inline constexpr std::int32_t kInfinite = -1;

// Waits until one of the events is signalled or timeoutMs milliseconds have passed (a negative
// time-out waits without limit). Returns the index of the event taken, or kWaitTimeout. When
// several are signalled, the first in the given order wins and only that one is reset.
int WaitAny(Event* const* events, std::size_t count, std::int32_t timeoutMs);
inline int WaitAny(std::initializer_list<Event*> events, std::int32_t timeoutMs) {
  return WaitAny(events.begin(), events.size(), timeoutMs);
}

// ---------------------------------------------------------------------------------------------
// Lock

// A plain (non-recursive) lock; usable with std::lock_guard.
class Lock {
 public:
  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::mutex mutex_;
};

// ---------------------------------------------------------------------------------------------
// High-resolution counter (a steady clock: never goes back)

std::int64_t QueryCounter();
std::int64_t QueryFrequency();  // counts per second

// ---------------------------------------------------------------------------------------------
// The user-interface thread

// Posts calls to the thread that created it (which must be the thread of the QCoreApplication
// and run its event loop). Copyable; Post may be called from any thread. The calls go to one
// context object per application that lives on that thread until the application is destroyed:
// a posted call must therefore check for itself that what it touches still exists.
class UiPoster {
 public:
  UiPoster();
  void Post(std::function<void()> call) const;
  // True on the thread the poster was created on.
  bool OnUiThread() const;

 private:
  QObject* context_ = nullptr;  // null without a QCoreApplication: calls are then dropped
  std::thread::id thread_;
};

// A synchronous call from a worker into the user-interface thread that the worker can be released
// from. Shared (std::shared_ptr) between the worker, the calls it posted and the object that
// stops it, so a call arriving late finds it alive and closed. Any number of workers may wait on
// one gate at the same time.
class UiCallGate : public std::enable_shared_from_this<UiCallGate> {
 public:
  static std::shared_ptr<UiCallGate> Create(const UiPoster& poster);

  // Worker thread: posts `call` and waits until it has returned or thrown (true), or until the
  // gate is closed (false; this may be while the call runs, which then goes on without a waiter). A call
  // still waiting to run when the gate closes never runs. Does not post once closed.
  // The gate touches nothing of what the call captured once the call has returned.
  bool RunAndWait(std::function<void()> call);

  // Any thread, idempotent: releases a waiting worker at once and keeps calls that have not
  // started yet from running. Called on the user-interface thread, it may also come from inside
  // a call of this gate.
  void Close();
  bool Closed() const;

  explicit UiCallGate(const UiPoster& poster) : poster_(poster) {}

 private:
  UiPoster poster_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
};

}  // namespace varnel::usb::platform
