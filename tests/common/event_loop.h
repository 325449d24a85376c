// Runs the Qt event loop of the test thread (the user-interface thread of every test program)
// until a condition holds or a deadline passes.
#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

namespace varnel::testing {

// Returns whether `done` held before `timeoutMs` had passed. It polls: what is posted is handed
// over every 200 us.
template <typename Pred>
bool RunUntil(Pred&& done, int timeoutMs = 5000) {
  QDeadlineTimer deadline(timeoutMs, Qt::PreciseTimer);
  while (!done()) {
    if (deadline.hasExpired()) return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
  return true;
}

// Runs the event loop for `ms` milliseconds: everything already posted, and what that posts.
inline void RunFor(int ms) {
  QDeadlineTimer deadline(ms, Qt::PreciseTimer);
  while (!deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QThread::usleep(200);
  }
}

}  // namespace varnel::testing
