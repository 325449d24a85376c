// Where the engine's timers come from. The program uses Qt's precise timers; a test that needs
// time to pass (a deadline that runs out, a tick that is due) injects a source whose timers fire
// when the test says, instead of shortening the engine's limits.
#pragma once

#include <functional>
#include <memory>

namespace varnel::engine {

// A one-shot timer: Start arms it (again) to fire once after `ms`, Stop disarms it. It fires on
// the user-interface thread, through the handler it was created with.
class EngineTimer {
 public:
  virtual ~EngineTimer() = default;
  virtual void Start(int ms) = 0;
  virtual void Stop() = 0;
  virtual bool IsActive() const = 0;
};

class TimerSource {
 public:
  virtual ~TimerSource() = default;
  // A stopped timer named `name` ("tmDeadline", "tmRunStep", ...) that runs `onTimeout` each time
  // it fires. The engine destroys its timers before it goes.
  virtual std::unique_ptr<EngineTimer> Create(const char* name, std::function<void()> onTimeout) = 0;
};

// Qt's precise timers (about 1 ms accurate), on the thread that creates them.
TimerSource& QtTimers();

}  // namespace varnel::engine
