#include "hid/virtual_bus.h"

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <utility>

namespace varnel::hid {

namespace {
constexpr std::size_t kQueueDepth = 64;  // reports kept per open handle, as hidraw does
}

// One open handle's queue of input reports. Guarded by the device's mutex.
struct QueuedReport {
  std::vector<std::uint8_t> bytes;
  std::chrono::steady_clock::time_point arrival;  // when the device pushed it
};

struct VirtualHandleQueue {
  std::deque<QueuedReport> reports;
  bool gone = false;  // the device was unplugged after this handle was opened
  bool cancelled = false;  // CancelReads(): every read returns 0 at once
  // AwaitReportFrom(): the reader waits for a report from this moment, and is woken only for
  // one (or for a queue that has filled up), not for each report that comes before it.
  bool awaiting = false;
  std::chrono::steady_clock::time_point awaitFrom{};
  bool awaitedCame = false;  // such a report was queued
  bool interrupted = false;  // InterruptWait()
  int readsWaiting = 0;      // Read() calls waiting for a report
};

// Everything a device shares with its bus, handles and claims, guarded by its own mutex. The
// fields plugged, bus and path change only with the bus mutex held as well.
struct VirtualDevice::State {
  mutable std::mutex mutex;
  std::condition_variable changed;  // new report, injected error or unplug
  std::uint16_t vendorId = 0;
  std::uint16_t productId = 0;
  std::uint16_t outputReportLength = 65;
  std::uint16_t inputReportLength = 65;
  std::uint16_t listedVendorId = 0;   // identity as listed since the last Plug()
  std::uint16_t listedProductId = 0;
  WriteHandler writeHandler;
  bool plugged = false;
  // Only compared with a bus's own address, never dereferenced.
  const void* bus = nullptr;  // the bus it is plugged into
  std::string path;
  std::string port;
  // Belongs to the device, not to one plug-in: only the release of the claim clears it, so a
  // device replugged under a new path is still claimed.
  bool claimed = false;  // a claim of the bus is held
  std::vector<std::shared_ptr<VirtualHandleQueue>> handles;  // open handles, while plugged
  int readError = 0;
  // Reads still to fail with readError, counted across all handles of the device.
  int readErrorCount = 0;
  bool writesFail = false;
};

class VirtualHandle : public HidHandle {
 public:
  VirtualHandle(std::shared_ptr<VirtualDevice::State> device,
                std::shared_ptr<VirtualHandleQueue> queue)
      : device_(std::move(device)), queue_(std::move(queue)) {}

  // After an unplug the list is already empty and the removal finds nothing.
  ~VirtualHandle() override {
    std::lock_guard lock(device_->mutex);
    auto& handles = device_->handles;
    handles.erase(std::remove(handles.begin(), handles.end(), queue_), handles.end());
  }

  int Read(std::uint8_t* buf, std::size_t capacity, int timeoutMs, int* error) override {
    std::unique_lock lock(device_->mutex);
    const auto ready = [this] {
      return queue_->cancelled || queue_->gone || device_->readErrorCount > 0 ||
             !queue_->reports.empty();
    };
    if (!ready()) {
      ++queue_->readsWaiting;
      bool came = true;
      if (timeoutMs < 0) {
        device_->changed.wait(lock, ready);
      } else {
        came = device_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready);
      }
      --queue_->readsWaiting;
      if (!came) return 0;
    }
    if (queue_->cancelled) return 0;
    int failure = 0;
    if (queue_->gone) {
      failure = ENODEV;
    } else if (device_->readErrorCount > 0) {
      --device_->readErrorCount;
      failure = device_->readError;
    }
    if (failure != 0) {
      if (error != nullptr) *error = failure;
      return -1;
    }
    std::vector<std::uint8_t> report = std::move(queue_->reports.front().bytes);
    arrival_ = queue_->reports.front().arrival;
    queue_->reports.pop_front();
    lock.unlock();
    const std::size_t n = std::min(report.size(), capacity);  // a short buffer truncates
    if (buf != nullptr) std::copy_n(report.begin(), n, buf);
    return static_cast<int>(n);
  }

  bool AwaitReportFrom(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point until) override {
    std::unique_lock lock(device_->mutex);
    VirtualHandleQueue& q = *queue_;
    q.awaitFrom = from;
    q.awaiting = true;
    // A report queued already that came from `from` on (the caller's time moved meanwhile).
    q.awaitedCame = !q.reports.empty() && q.reports.back().arrival >= from;
    bool readOn = false;
    for (;;) {
      if (q.cancelled || q.gone || device_->readErrorCount > 0 || q.awaitedCame) {
        readOn = true;
        break;
      }
      if (q.interrupted) break;
      const bool full = q.reports.size() >= kQueueDepth;
      const auto deadline = full ? std::min(from, until) : until;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        readOn = full && now >= from;
        break;
      }
      device_->changed.wait_until(lock, deadline);
    }
    q.awaiting = false;
    q.awaitedCame = false;
    q.interrupted = false;
    return readOn;
  }

  void InterruptWait() override {
    {
      std::lock_guard lock(device_->mutex);
      queue_->interrupted = true;
    }
    device_->changed.notify_all();
  }

  bool Write(const std::uint8_t* buf, std::size_t length) override {
    if (buf == nullptr || length == 0) return false;
    VirtualDevice::WriteHandler handler;
    {
      std::lock_guard lock(device_->mutex);
      if (queue_->gone || device_->writesFail) return false;
      handler = device_->writeHandler;
    }
    // Outside the lock: the handler may answer at once with PushInput().
    if (handler) handler(buf, length);
    // With no handler set, the bytes are dropped and the write still succeeds.
    return true;
  }

  void CancelReads() override {
    {
      std::lock_guard lock(device_->mutex);
      // Set under the mutex so that a reader between its check and its sleep cannot miss the
      // wake-up.
      queue_->cancelled = true;
    }
    device_->changed.notify_all();
  }

  std::chrono::steady_clock::time_point LastReportArrival() const override { return arrival_; }
  bool KeepsArrivalTimes() const override { return true; }  // stamped as they are queued

 private:
  std::chrono::steady_clock::time_point arrival_{};  // read thread only
  std::shared_ptr<VirtualDevice::State> device_;
  std::shared_ptr<VirtualHandleQueue> queue_;
};

VirtualDevice::VirtualDevice(std::uint16_t vendorId, std::uint16_t productId,
                             std::uint16_t outputReportLength, std::uint16_t inputReportLength)
    : state_(std::make_shared<State>()) {
  state_->vendorId = vendorId;
  state_->productId = productId;
  state_->outputReportLength = outputReportLength;
  // PushInput fills in data behind the id byte and subtracts one from this length, which would
  // wrap around at zero.
  state_->inputReportLength = std::max<std::uint16_t>(inputReportLength, 1);
}

std::uint16_t VirtualDevice::VendorId() const {
  std::lock_guard lock(state_->mutex);
  return state_->vendorId;
}

std::uint16_t VirtualDevice::ProductId() const {
  std::lock_guard lock(state_->mutex);
  return state_->productId;
}

// Enumerate shows the new identity only after the next Plug(), so a plugged device keeps the one
// it was listed with.
void VirtualDevice::SetIdentity(std::uint16_t vendorId, std::uint16_t productId) {
  std::lock_guard lock(state_->mutex);
  state_->vendorId = vendorId;
  state_->productId = productId;
}

void VirtualDevice::SetWriteHandler(WriteHandler handler) {
  std::lock_guard lock(state_->mutex);
  state_->writeHandler = std::move(handler);
}

void VirtualDevice::PushInput(const std::uint8_t* data, std::size_t length) {
  bool wake = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->plugged) return;
    std::vector<std::uint8_t> report(state_->inputReportLength, 0);  // report id 0, then data
    if (data != nullptr) {
      std::copy_n(data, std::min(length, report.size() - 1), report.begin() + 1);
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& handle : state_->handles) {
      const bool queued = handle->reports.size() < kQueueDepth;
      if (queued) handle->reports.push_back({report, now});
      if (handle->readsWaiting > 0) {
        wake = true;
      } else if (!handle->awaiting) {
        // Nobody waits on this handle: nothing to wake.
      } else if (queued && now >= handle->awaitFrom) {
        handle->awaitedCame = true;
        wake = true;
      } else if (queued && handle->reports.size() == kQueueDepth) {
        wake = true;  // full: the reader now waits only until its time
      }
    }
  }
  // After the unlock: a reader woken while the lock is still held would only block on it again.
  // A reader that waits for a later report is not woken for this one.
  if (wake) state_->changed.notify_all();
}

// Replaces an earlier injection; a count of zero or less cancels it. Blocked readers wake and fail
// at once instead of waiting for their timeout.
void VirtualDevice::InjectReadError(int error, int count) {
  std::lock_guard lock(state_->mutex);
  state_->readError = error;
  state_->readErrorCount = std::max(count, 0);
  state_->changed.notify_all();
}

void VirtualDevice::SetWritesFail(bool fail) {
  std::lock_guard lock(state_->mutex);
  state_->writesFail = fail;
}

bool VirtualDevice::Plugged() const {
  std::lock_guard lock(state_->mutex);
  return state_->plugged;
}

const std::string& VirtualDevice::Path() const {
  std::lock_guard lock(state_->mutex);
  return state_->path;
}

std::string VirtualDevice::Port() const {
  std::lock_guard lock(state_->mutex);
  return state_->port;
}

namespace {

// Runs its release as it goes: a claim (Base HidClaim) or a port lock (HidPortLock).
template <class Base>
class Releasing : public Base {
 public:
  explicit Releasing(std::function<void()> release) : release_(std::move(release)) {}
  ~Releasing() override { release_(); }
  Releasing(const Releasing&) = delete;
  Releasing& operator=(const Releasing&) = delete;

 private:
  std::function<void()> release_;
};
using VirtualClaim = Releasing<HidClaim>;
using VirtualPortLock = Releasing<HidPortLock>;

}  // namespace

struct VirtualBus::Impl {
  std::mutex mutex;
  std::vector<std::shared_ptr<VirtualDevice::State>> devices;  // plugged, in plug order
  std::function<void()> listener;
  int openError = 0;
  unsigned nextPathNumber = 0;
  unsigned lastPortNumber = 0;
  std::chrono::milliseconds departureDelay{0};
  std::vector<HidDeviceInfo> departing;  // unplugged, still listed until the delay has passed
  std::set<std::string> lockedPorts;      // ports with a lock held (LockPort)
  // Lives on the thread that created the bus; change notifications are posted to it and are
  // dropped with it when the bus is destroyed.
  std::unique_ptr<QObject> context = std::make_unique<QObject>();

  // Takes the owning pointer because a weak_ptr cannot be made from the raw this. The call is
  // queued even on the bus's own thread, so the listener never runs inside Plug() or Unplug(). It
  // is looked up on delivery, so a notice posted earlier reaches the listener set by then, and it
  // is called without the mutex so that it may use the bus.
  void NotifyChange(const std::shared_ptr<Impl>& self) {
    std::weak_ptr<Impl> weak = self;
    QMetaObject::invokeMethod(
        context.get(),
        [weak] {
          auto impl = weak.lock();
          if (!impl) return;
          std::function<void()> call;
          {
            std::lock_guard lock(impl->mutex);
            call = impl->listener;
          }
          if (call) call();
        },
        Qt::QueuedConnection);
  }
};

VirtualBus::VirtualBus() : impl_(std::make_shared<Impl>()) {}

VirtualBus::~VirtualBus() {
  // Devices still plugged in leave with the bus: their open handles fail from now on.
  std::lock_guard lock(impl_->mutex);
  for (auto& device : impl_->devices) {
    std::lock_guard deviceLock(device->mutex);
    device->plugged = false;
    device->bus = nullptr;
    for (auto& handle : device->handles) handle->gone = true;
    device->handles.clear();
    device->changed.notify_all();
  }
}

// Does nothing for a null device or one already plugged in, on this bus or another.
void VirtualBus::Plug(const std::shared_ptr<VirtualDevice>& device, const std::string& port) {
  if (!device) return;
  auto state = device->state_;
  {
    std::lock_guard lock(impl_->mutex);
    std::lock_guard deviceLock(state->mutex);
    if (state->plugged) return;
    state->plugged = true;
    state->bus = impl_.get();
    // Each plug-in gets a new path, while the port stays unless the caller names another. Plugged
    // first on a new bus without a port, a device gets "/virtual/hid0" and "virtual-1"; replugged,
    // it gets "/virtual/hid1" and keeps "virtual-1".
    state->path = "/virtual/hid" + std::to_string(impl_->nextPathNumber++);
    if (!port.empty()) {
      state->port = port;
    } else if (state->port.empty()) {
      state->port = "virtual-" + std::to_string(++impl_->lastPortNumber);
    }
    state->listedVendorId = state->vendorId;
    state->listedProductId = state->productId;
    impl_->devices.push_back(state);
  }
  impl_->NotifyChange(impl_);
}

// Open handles fail at once, whatever the departure delay; the delay only postpones the device's
// removal from the list and the change notice.
void VirtualBus::Unplug(const std::shared_ptr<VirtualDevice>& device) {
  if (!device) return;
  auto state = device->state_;
  std::chrono::milliseconds delay{0};
  std::string path;
  {
    std::lock_guard lock(impl_->mutex);
    std::lock_guard deviceLock(state->mutex);
    if (!state->plugged || state->bus != impl_.get()) return;
    state->plugged = false;
    state->bus = nullptr;
    for (auto& handle : state->handles) handle->gone = true;
    state->handles.clear();
    state->changed.notify_all();
    auto& devices = impl_->devices;
    devices.erase(std::remove(devices.begin(), devices.end(), state), devices.end());
    delay = impl_->departureDelay;
    path = state->path;
    if (delay.count() > 0) {
      // A copy, because the device may be replugged or change identity during the delay. A
      // replugged device is then listed twice, on the same port but under different paths, and the
      // timer removes only the old path.
      impl_->departing.push_back({state->path, state->listedVendorId, state->listedProductId,
                                  state->outputReportLength, state->inputReportLength,
                                  state->port});
    }
  }
  if (delay.count() == 0) {
    impl_->NotifyChange(impl_);
    return;
  }
  // The timer lives on the bus's thread: started there, it fires there.
  std::weak_ptr<Impl> weak = impl_;
  QMetaObject::invokeMethod(
      impl_->context.get(),
      [weak, delay, path] {
        auto impl = weak.lock();
        if (!impl) return;
        QTimer::singleShot(delay, impl->context.get(), [weak, path] {
          auto self = weak.lock();
          if (!self) return;
          {
            std::lock_guard lock(self->mutex);
            std::erase_if(self->departing,
                          [&](const HidDeviceInfo& info) { return info.path == path; });
          }
          self->NotifyChange(self);
        });
      },
      Qt::QueuedConnection);
}

std::vector<HidDeviceInfo> VirtualBus::Enumerate() {
  std::lock_guard lock(impl_->mutex);
  std::vector<HidDeviceInfo> list;
  list.reserve(impl_->devices.size());
  for (const auto& device : impl_->devices) {
    std::lock_guard deviceLock(device->mutex);
    list.push_back({device->path, device->listedVendorId, device->listedProductId,
                    device->outputReportLength, device->inputReportLength, device->port});
  }
  list.insert(list.end(), impl_->departing.begin(), impl_->departing.end());
  return list;
}

std::unique_ptr<HidHandle> VirtualBus::Open(const std::string& path, int* error) {
  std::lock_guard lock(impl_->mutex);
  int failure = impl_->openError;
  std::shared_ptr<VirtualDevice::State> found;
  if (failure == 0) {
    for (const auto& device : impl_->devices) {
      if (device->path == path) found = device;  // path only changes under the bus mutex
    }
    if (!found) {
      const bool departing =
          std::any_of(impl_->departing.begin(), impl_->departing.end(),
                      [&](const HidDeviceInfo& info) { return info.path == path; });
      // A path that is still listed but already unplugged fails as a vanished device; a path the
      // bus does not know fails as missing.
      failure = departing ? ENODEV : ENOENT;
    }
  }
  if (failure != 0) {
    if (error != nullptr) *error = failure;
    return nullptr;
  }
  auto queue = std::make_shared<VirtualHandleQueue>();
  {
    std::lock_guard deviceLock(found->mutex);
    // The handle sees only reports pushed from here on. The bus mutex, held since the lookup,
    // keeps the device from being unplugged before its queue is registered.
    found->handles.push_back(queue);
  }
  return std::make_unique<VirtualHandle>(found, queue);
}

// Shares the injected open error with Open(), but a device that is departing gives ENOENT here,
// not ENODEV.
std::unique_ptr<HidClaim> VirtualBus::Claim(const HidDeviceInfo& info, int* error) {
  std::lock_guard lock(impl_->mutex);
  int failure = impl_->openError;
  std::shared_ptr<VirtualDevice::State> found;
  if (failure == 0) {
    for (const auto& device : impl_->devices) {
      if (device->path == info.path) found = device;
    }
    if (!found) failure = ENOENT;  // gone: the next scan reports its departure
  }
  if (found) {
    std::lock_guard deviceLock(found->mutex);
    if (found->claimed) {
      failure = EBUSY;
    } else {
      found->claimed = true;
    }
  }
  if (failure != 0) {
    if (error != nullptr) *error = failure;
    return nullptr;
  }
  // Holds the device state itself, so the claim can be released after the unplug or after the bus
  // is gone.
  return std::make_unique<VirtualClaim>([found] {
    std::lock_guard deviceLock(found->mutex);
    found->claimed = false;
  });
}

std::unique_ptr<HidPortLock> VirtualBus::LockPort(const HidDeviceInfo& info, int* error) {
  const std::string port = info.port.empty() ? info.path : info.port;
  int failure = port.empty() ? ENOENT : 0;
  if (failure == 0) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->lockedPorts.insert(port).second) failure = EWOULDBLOCK;
  }
  if (failure != 0) {
    if (error != nullptr) *error = failure;
    return nullptr;
  }
  // The lock may outlive the bus: it frees its port only while the bus is there.
  std::weak_ptr<Impl> weak = impl_;
  return std::make_unique<VirtualPortLock>([weak, port] {
    const auto impl = weak.lock();
    if (!impl) return;
    std::lock_guard lock(impl->mutex);
    impl->lockedPorts.erase(port);
  });
}

void VirtualBus::SetChangeListener(std::function<void()> listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->listener = std::move(listener);
}

// Applies to later unplugs; a departure under way keeps the delay it started with.
void VirtualBus::SetDepartureDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->departureDelay = delay;
}

// Makes each later Open() and Claim() fail with this code until it is set back to 0. Handles
// already open are not affected.
void VirtualBus::SetOpenError(int error) {
  std::lock_guard lock(impl_->mutex);
  impl_->openError = error;
}

}  // namespace varnel::hid
