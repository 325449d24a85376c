#include "usb/platform.h"

#include <algorithm>
#include <chrono>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace varnel::usb::platform {

// ---------------------------------------------------------------------------------------------
// Events

// One waiting WaitAny. It registers with every event it waits on; Set() wakes it while holding
// the event's mutex, and the waiter leaves every event's list before it goes out of scope.
struct Event::Waiter {
  std::mutex mutex;
  std::condition_variable wake;
  bool woken = false;
};

void Event::Set() {
  std::lock_guard<std::mutex> guard(mutex_);
  signalled_ = true;
  for (Waiter* waiter : waiters_) {
    {
      std::lock_guard<std::mutex> waiterGuard(waiter->mutex);
      waiter->woken = true;
    }
    // Outside the waiter's lock, which the woken thread takes first; the waiter stays
    // registered (and alive) until this event's lock is released.
    waiter->wake.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(mutex_);
  signalled_ = false;
}

bool Event::TryTake() {
  std::lock_guard<std::mutex> guard(mutex_);
  const bool was = signalled_;
  signalled_ = false;
  return was;
}

int WaitAny(Event* const* events, std::size_t count, std::int32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const bool limited = timeoutMs >= 0;
  const Clock::time_point deadline =
      limited ? Clock::now() + std::chrono::milliseconds(timeoutMs) : Clock::time_point{};

  Event::Waiter waiter;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(waiter.mutex);
      waiter.woken = false;
    }
    // Scan in the given order: the first signalled event is taken; every event looked at before
    // it gets the waiter registered, so a Set() from now on wakes it.
    int taken = kWaitTimeout;
    std::size_t registered = 0;
    for (std::size_t i = 0; i < count; ++i) {
      Event* event = events[i];
      std::lock_guard<std::mutex> guard(event->mutex_);
      if (event->signalled_) {
        event->signalled_ = false;
        taken = static_cast<int>(i);
        break;
      }
      event->waiters_.push_back(&waiter);
      registered = i + 1;
    }

    bool timedOut = false;
    if (taken == kWaitTimeout) {
      std::unique_lock<std::mutex> lock(waiter.mutex);
      if (limited) {
        timedOut = !waiter.wake.wait_until(lock, deadline, [&waiter] { return waiter.woken; });
      } else {
        waiter.wake.wait(lock, [&waiter] { return waiter.woken; });
      }
    }

    for (std::size_t i = 0; i < registered; ++i) {
      Event* event = events[i];
      std::lock_guard<std::mutex> guard(event->mutex_);
      auto& list = event->waiters_;
      list.erase(std::remove(list.begin(), list.end(), &waiter), list.end());
    }

    if (taken != kWaitTimeout) {
      return taken;
    }
    if (timedOut) {
      return kWaitTimeout;
    }
    // Woken: scan again, in order.
  }
}

// ---------------------------------------------------------------------------------------------
// Counter

std::int64_t QueryCounter() {
  return static_cast<std::int64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
}

std::int64_t QueryFrequency() {
  using Period = std::chrono::steady_clock::period;
  return static_cast<std::int64_t>(Period::den / Period::num);
}

// ---------------------------------------------------------------------------------------------
// User-interface thread

namespace {

// The context object of the posted calls: a child of the application object, so it lives on the
// application's thread and goes away with the application. Touched on that thread only.
QObject* ApplicationContext() {
  static QPointer<QObject> context;
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) {
    return nullptr;
  }
  if (context.isNull()) {
    context = new QObject(app);
    context->setObjectName(QStringLiteral("varnel-ui-calls"));
  }
  return context.data();
}

}  // namespace

UiPoster::UiPoster() : context_(ApplicationContext()), thread_(std::this_thread::get_id()) {}

void UiPoster::Post(std::function<void()> call) const {
  if (context_ == nullptr || !call) {
    return;
  }
  QMetaObject::invokeMethod(context_, std::move(call), Qt::QueuedConnection);
}

bool UiPoster::OnUiThread() const { return std::this_thread::get_id() == thread_; }

std::shared_ptr<UiCallGate> UiCallGate::Create(const UiPoster& poster) {
  return std::make_shared<UiCallGate>(poster);
}

bool UiCallGate::RunAndWait(std::function<void()> call) {
  // Guarded by mutex_; shared with the posted call, which may outlive this wait.
  auto done = std::make_shared<bool>(false);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) {
      return false;
    }
  }
  std::shared_ptr<UiCallGate> self = shared_from_this();
  poster_.Post([self, done, call = std::move(call)]() mutable {
    {
      std::lock_guard<std::mutex> guard(self->mutex_);
      if (self->closed_) {
        return;
      }
    }
    // The worker goes on once the call has returned, also when it throws: the exception then
    // travels on to the application's event handling, as from any other handler.
    struct Finish {
      UiCallGate& gate;
      bool& finished;
      ~Finish() {
        {
          std::lock_guard<std::mutex> guard(gate.mutex_);
          finished = true;
        }
        gate.changed_.notify_all();
      }
    } finish{*self, *done};
    call();
  });

  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return *done || closed_; });
  return *done;
}

void UiCallGate::Close() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool UiCallGate::Closed() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return closed_;
}

}  // namespace varnel::usb::platform
