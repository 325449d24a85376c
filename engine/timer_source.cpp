#include "engine/timer_source.h"

#include <chrono>
#include <utility>

#include <QObject>
#include <QString>
#include <QTimer>

namespace varnel::engine {

namespace {

using Clock = std::chrono::steady_clock;

// A Qt precise timer that is not restarted where it need not be: arming it again for a moment
// no earlier than the one its Qt timer already waits for (a deadline that each reply moves on)
// leaves that timer running, and its tick waits on for the rest. An update arms the phase's
// deadline about 1,800 times; each restart of a Qt timer unregisters and registers it again.
class QtTimer : public EngineTimer {
 public:
  QtTimer(const char* name, std::function<void()> onTimeout) : onTimeout_(std::move(onTimeout)) {
    timer_.setObjectName(QLatin1String(name));
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer_, &QTimer::timeout, [this] { Tick(); });
  }
  void Start(int ms) override {
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    due_ = due;
    active_ = true;
    if (timer_.isActive() && ticksAt_ <= due) {
      return;  // its tick comes first and waits on for the rest
    }
    Arm(ms < 0 ? 0 : ms, due);
  }
  void Stop() override {
    active_ = false;
    timer_.stop();
  }
  bool IsActive() const override { return active_; }

 private:
  void Arm(int ms, Clock::time_point at) {
    ticksAt_ = at;
    timer_.start(ms);
  }
  void Tick() {
    if (!active_) {
      return;
    }
    const Clock::time_point now = Clock::now();
    // A Qt timer may tick a fraction of a millisecond before its time: that is its time.
    if (due_ - now >= std::chrono::milliseconds(1)) {
      const auto rest = std::chrono::ceil<std::chrono::milliseconds>(due_ - now);
      Arm(static_cast<int>(rest.count()), due_);
      return;
    }
    active_ = false;
    onTimeout_();
  }

  QTimer timer_;
  std::function<void()> onTimeout_;
  bool active_ = false;
  Clock::time_point due_{};      // when it is to fire
  Clock::time_point ticksAt_{};  // when its Qt timer ticks
};

class QtTimerSource : public TimerSource {
 public:
  std::unique_ptr<EngineTimer> Create(const char* name, std::function<void()> onTimeout) override {
    return std::make_unique<QtTimer>(name, std::move(onTimeout));
  }
};

}  // namespace

TimerSource& QtTimers() {
  static QtTimerSource source;
  return source;
}

}  // namespace varnel::engine
