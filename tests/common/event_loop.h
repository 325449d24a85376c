// Runs the Qt event loop of the test thread until a condition holds or a deadline passes.
// The loop sleeps between events; the condition is checked every 2 ms (no busy waiting).
#pragma once

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace varnel::hid::test {

template <typename Pred>
bool PumpUntil(Pred done, int timeoutMs = 5000) {
  if (done()) return true;
  QDeadlineTimer deadline(timeoutMs);
  QEventLoop loop;
  QTimer check;
  check.setInterval(2);
  QObject::connect(&check, &QTimer::timeout, &loop, [&] {
    if (done() || deadline.hasExpired()) loop.quit();
  });
  check.start();
  loop.exec();
  return done();
}

// Runs the event loop for `ms` milliseconds: everything already posted, and what that posts.
inline void PumpFor(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace varnel::hid::test
