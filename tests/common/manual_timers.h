// A timer source for the engine's tests: the timers named manual fire only when the test moves
// the clock on (Advance, FireNext), so a deadline of 10 s runs out at once and never by chance;
// every other timer is Qt's own. A test that needs time to pass makes the timers it waits for
// manual, instead of shortening the engine's limits.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/timer_source.h"

namespace varnel::testing {

class ManualTimers : public engine::TimerSource {
 public:
  // `manual`: the names of the timers the test drives ("tmDeadline", "tmRunStep", ...); an
  // empty set makes every timer manual.
  explicit ManualTimers(std::set<std::string> manual = {}) : manual_(std::move(manual)) {}

  std::unique_ptr<engine::EngineTimer> Create(const char* name,
                                              std::function<void()> onTimeout) override {
    if (!manual_.empty() && manual_.count(name) == 0) {
      return engine::QtTimers().Create(name, std::move(onTimeout));
    }
    auto timer = std::make_unique<Timer>(*this, name, std::move(onTimeout));
    timers_.push_back(timer.get());
    return timer;
  }

  // The manual clock, in ms since the source was made.
  std::int64_t Now() const { return now_; }
  // Whether the manual timer `name` is armed, and in how many ms it fires.
  bool IsActive(const std::string& name) const { return Find(name) && Find(name)->active; }
  std::optional<std::int64_t> RemainingMs(const std::string& name) const {
    const Timer* t = Find(name);
    if (t == nullptr || !t->active) return std::nullopt;
    return t->dueAt - now_;
  }
  // Moves the clock on by `ms`, firing each timer that falls due on the way, in the order they
  // fall due (a timer armed by a handler fires too if it falls due within the step).
  void Advance(std::int64_t ms) {
    const std::int64_t until = now_ + ms;
    while (Timer* next = NextDue(until)) {
      now_ = next->dueAt;
      next->active = false;
      next->onTimeout();
    }
    now_ = until;
  }
  // Moves the clock to the moment `name` falls due and fires it (and whatever falls due before
  // it). False when it is not armed.
  bool Fire(const std::string& name) {
    const Timer* t = Find(name);
    if (t == nullptr || !t->active) return false;
    Advance(t->dueAt - now_);
    return true;
  }

 private:
  struct Timer : engine::EngineTimer {
    Timer(ManualTimers& owner, std::string timerName, std::function<void()> handler)
        : source(&owner), name(std::move(timerName)), onTimeout(std::move(handler)) {}
    ~Timer() override {
      if (source != nullptr) source->Forget(this);
    }
    void Start(int ms) override {
      active = true;
      dueAt = source->now_ + std::max(ms, 0);
      order = ++source->starts_;
    }
    void Stop() override { active = false; }
    bool IsActive() const override { return active; }

    ManualTimers* source;
    std::string name;
    std::function<void()> onTimeout;
    bool active = false;
    std::int64_t dueAt = 0;
    std::uint64_t order = 0;
  };

  void Forget(Timer* t) { timers_.erase(std::remove(timers_.begin(), timers_.end(), t), timers_.end()); }
  const Timer* Find(const std::string& name) const {
    for (const Timer* t : timers_) {
      if (t->name == name) return t;
    }
    return nullptr;
  }
  Timer* NextDue(std::int64_t until) {
    Timer* best = nullptr;
    for (Timer* t : timers_) {
      if (t->active && t->dueAt <= until &&
          (best == nullptr || t->dueAt < best->dueAt ||
           (t->dueAt == best->dueAt && t->order < best->order))) {
        best = t;
      }
    }
    return best;
  }

  std::set<std::string> manual_;
  std::vector<Timer*> timers_;
  std::int64_t now_ = 0;
  std::uint64_t starts_ = 0;
};

}  // namespace varnel::testing
