// Runs the Qt event loop of the test thread (the user-interface thread of every test program)
// until a condition holds or a deadline passes. The loop sleeps between events; the condition is
// checked after every millisecond (no busy waiting).
#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace varnel::testing {

// Returns whether `done` held before `timeoutMs` had passed.
template <typename Pred>
bool RunUntil(Pred&& done, int timeoutMs = 5000) {
  if (done()) return true;
  QDeadlineTimer deadline(timeoutMs, Qt::PreciseTimer);
  QEventLoop loop;
  QTimer check;
  check.setTimerType(Qt::PreciseTimer);
  check.setInterval(1);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done() || deadline.hasExpired()) loop.quit();
  });
  check.start();
  loop.exec();
  return done();
}

// Runs the event loop for `ms` milliseconds: everything already posted, and what that posts.
inline void RunFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, Qt::PreciseTimer, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace varnel::testing
