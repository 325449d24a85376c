#include "hid/hid_controller.h"

#include <pthread.h>

#include <QMetaObject>
#include <QObject>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace varnel::hid {

namespace {

// Each read waits at most this long, so a stop request is seen within one read where the bus
// cannot end a waiting read (hidraw). That wait only matters when a device that is still
// attached is checked in, which happens as the controller is destroyed after the window has
// closed: a device that left ends its read at once, and the virtual bus ends it on request.
// An idle lent device wakes its read thread this often.
constexpr int kReadTimeoutMs = 500;
// After a failed read the thread pauses this long before it reads again.
constexpr auto kErrorBackoff = std::chrono::milliseconds(100);
// A read thread whose owner wants no report before a later time reads again this long before
// it where the handle times only the reports it waits for (a report read from the queue after
// the pause gets an earlier time, so the thread must be reading again when the wanted ones may
// come), and pauses at most this long at a time (a device that repeats its reports every
// millisecond fills half of a 64-report queue meanwhile).
constexpr auto kReadBeforeWanted = std::chrono::milliseconds(2);
constexpr auto kLongestReadPause = std::chrono::milliseconds(30);
// A pause shorter than this is not taken: the thread reads at once instead.
constexpr auto kShortestReadPause = std::chrono::milliseconds(1);
// Larger than any report of a full- or high-speed HID device.
constexpr std::size_t kReadBufferSize = 4096;
// The bus is re-read this often whatever it reports: where no hot-plug notices come (no udev
// netlink in a container or sandbox, a monitor that could not be set up) arrivals and
// departures are still found. A scan reads sysfs only.
constexpr int kPollIntervalMs = 250;
// While a device is lent its departure shows at once as a failed read; the scans then only look
// for other devices and run this seldom (the timer then ticks only when one is due), so a window
// idle with its device costs next to nothing.
constexpr auto kLentPollInterval = std::chrono::seconds(2);
// A read that failed because its device has gone, while the device is still listed: the node
// goes a moment after its readers were woken. Re-scanned this often, for at most this long,
// before the failure counts as a read error.
constexpr int kDepartureScanMs = 50;
constexpr auto kDepartureWait = std::chrono::seconds(2);

// Errors with which a handle tells that its device has left the bus.
bool IsGoneError(int error) {
  return error == ENODEV || error == ENOENT || error == ENXIO || error == ESHUTDOWN;
}

// What one lending of a device shares between its read thread and the user-interface thread.
// A fresh link is made at every check-out, so a hand-off that arrives after a check-in finds
// its own (stopped) link and does nothing.
struct ReadLink {
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;       // check-in asked the thread to end
  bool delivered = true;   // the last hand-off has been handled
  // The read thread waits for that (it has the next report and may hand over only one at a
  // time): the hand-off's end wakes it. Otherwise it is not woken for it.
  bool awaitingDelivery = false;
  bool askAgain = false;   // the owner wants reports sooner: a pause ends at once
  std::vector<std::uint8_t> report;  // the report being handed over (report id first)
  std::chrono::steady_clock::time_point arrival;  // when that report reached the host, at the
  std::chrono::steady_clock::time_point latest;   // earliest and at the latest
  int error = 0;                     // or the read error being handed over
};

class Device final : public HidDevice {
 public:
  explicit Device(HidDeviceInfo deviceInfo) : info(std::move(deviceInfo)) {}
  ~Device() override { StopReader(); }

  std::uint16_t VendorID() const override { return info.vendorId; }
  std::uint16_t ProductID() const override { return info.productId; }
  const std::string& Path() const override { return info.path; }
  const std::string& Port() const override { return info.port; }
  HidCaps GetCaps() const override { return {info.outputReportLength, info.inputReportLength}; }

  bool WriteFile(const std::uint8_t* buffer, std::uint32_t count,
                 std::uint32_t* written) override {
    if (written != nullptr) *written = 0;
    if (buffer == nullptr || count == 0) return false;
    std::shared_ptr<HidHandle> handle;
    {
      std::lock_guard lock(writeMutex);
      handle = writeHandle;
    }
    // Not under the lock: a write may block in the kernel, and check-in must not wait for it.
    // A check-in meanwhile only drops the controller's reference; this one closes the handle.
    if (!handle || !handle->Write(buffer, count)) return false;
    if (written != nullptr) *written = count;
    return true;
  }

  // Asks the read thread to end and joins it. It ends at once where the bus can end a waiting
  // read, otherwise within one read time-out: it never waits for the user-interface thread
  // without also watching the stop flag.
  void StopReader() {
    if (link) {
      std::lock_guard lock(link->mutex);
      link->stop = true;
      link->changed.notify_all();
    }
    if (reader.joinable()) {
      if (readHandle) readHandle->CancelReads();
      reader.join();
    }
  }

  // Closes the handles of a lending (after StopReader) and ends its claim. A write still under
  // way holds the write handle, and with it the claim, until it returns.
  void Release() {
    StopReader();
    readHandle.reset();
    {
      std::lock_guard lock(writeMutex);
      writeHandle.reset();
    }
    claim.reset();
    link.reset();
    lent = false;
  }

  const HidDeviceInfo info;
  // The rest is touched on the user-interface thread only, except the read handle (used by
  // the read thread while it runs) and the write handle (under writeMutex).
  bool present = true;
  bool lent = false;
  // When the scan that listed it first ran, and the error of its last check-out when that
  // failed (0 otherwise): such a device is offered again at every scan while it stays listed.
  const std::chrono::steady_clock::time_point firstListed = std::chrono::steady_clock::now();
  int checkOutError = 0;
  std::shared_ptr<HidClaim> claim;  // while lent
  std::unique_ptr<HidHandle> readHandle;
  std::mutex writeMutex;
  std::shared_ptr<HidHandle> writeHandle;
  std::shared_ptr<ReadLink> link;
  std::thread reader;
};

}  // namespace

struct HidController::Impl {
  Impl(HidBus& b, HidControllerEvents& e, std::uint16_t v, HidController::DeviceFilter f)
      : bus(b), events(e), vendor(v), filter(std::move(f)) {}

  HidBus& bus;
  HidControllerEvents& events;
  const std::uint16_t vendor;
  const HidController::DeviceFilter filter;
  HidBus::ListenerId listener = 0;
  std::vector<std::shared_ptr<Device>> present;  // listed devices, in bus order
  std::vector<std::shared_ptr<Device>> left;     // lent devices that left, until check-in
  std::set<std::pair<std::string, int>> openErrorsReported;
  bool firstScanDone = false;
  std::chrono::steady_clock::time_point lastScan{};
  // Cleared when the controller goes; an event handler may destroy it, and code after an
  // event checks this before touching the controller again.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
  // Lives on the user-interface thread; every hand-off of a read thread and every deferred
  // event is posted to it, and is dropped with it.
  std::unique_ptr<QObject> context = std::make_unique<QObject>();

  std::shared_ptr<Device> Find(const HidDevice* device) const {
    for (const auto* list : {&present, &left}) {
      for (const auto& entry : *list) {
        if (entry.get() == device) return entry;
      }
    }
    return nullptr;
  }

  // Returns whether a device arrived or left.
  bool Rescan();
  void OnBusChange();
  void Poll();
  bool AnyLent() const {
    return std::any_of(present.begin(), present.end(), [](const auto& d) { return d->lent; });
  }
  // Sets the scan timer's next tick: in 250 ms while no device is lent, else when the lent
  // interval has passed since the last scan.
  void ArmPoll();
  QTimer* poll = nullptr;  // owned by `context`
  // After a read that failed because the device has gone: the departure, or the error once
  // the device has stayed listed until `deadline`.
  void AwaitDeparture(const std::weak_ptr<Device>& weak, const std::shared_ptr<ReadLink>& link,
                      int error, std::chrono::steady_clock::time_point deadline);
  bool CheckOut(const std::shared_ptr<Device>& device);
  void ReportOpenError(const Device& device, int error);
  // A listed device whose last check-out failed for another reason than its departure, and
  // that is not lent: the owner is offered it again.
  bool CheckOutDue() const {
    return std::any_of(present.begin(), present.end(), [](const auto& d) {
      return !d->lent && d->checkOutError != 0 && !IsGoneError(d->checkOutError);
    });
  }
  void Deliver(const std::weak_ptr<Device>& weak, const std::shared_ptr<ReadLink>& link);
  // `self` is the device being read: it outlives its read thread, which it joins.
  static void ReadLoop(Impl* impl, QObject* context, HidHandle* handle, HidDevice* self,
                       std::weak_ptr<Device> device, std::shared_ptr<ReadLink> link);
};

bool HidController::Impl::Rescan() {
  std::vector<HidDeviceInfo> listed = bus.Enumerate();
  if (vendor != 0) {
    std::erase_if(listed, [this](const HidDeviceInfo& i) { return i.vendorId != vendor; });
  }
  if (filter) {
    std::erase_if(listed, [this](const HidDeviceInfo& i) { return !filter(i); });
  }
  // One device per path, whatever the bus lists (hidapi lists a node once per top-level
  // collection): a second entry would be lent, read and released as another device.
  for (auto it = listed.begin(); it != listed.end(); ++it) {
    listed.erase(std::remove_if(std::next(it), listed.end(),
                                [&](const HidDeviceInfo& i) { return i.path == it->path; }),
                 listed.end());
  }
  const auto same = [](const HidDeviceInfo& a, const HidDeviceInfo& b) {
    // A path can be reused by another device between two scans: the identity tells them apart.
    return a.path == b.path && a.vendorId == b.vendorId && a.productId == b.productId;
  };

  std::vector<std::shared_ptr<Device>> departed;
  for (const auto& entry : present) {
    const bool stays = std::any_of(listed.begin(), listed.end(),
                                   [&](const HidDeviceInfo& i) { return same(i, entry->info); });
    if (stays) continue;
    entry->present = false;
    departed.push_back(entry);
    if (entry->lent) left.push_back(entry);
    std::erase_if(openErrorsReported, [&](const auto& e) { return e.first == entry->info.path; });
  }
  bool arrived = false;
  std::vector<std::shared_ptr<Device>> next;
  next.reserve(listed.size());
  for (const auto& info : listed) {
    auto known = std::find_if(present.begin(), present.end(), [&](const auto& entry) {
      return entry->present && same(entry->info, info);
    });
    if (known != present.end()) {
      next.push_back(*known);
    } else {
      next.push_back(std::make_shared<Device>(info));
      arrived = true;
    }
  }
  present = std::move(next);
  const bool first = !firstScanDone;
  firstScanDone = true;
  lastScan = std::chrono::steady_clock::now();

  // The list is final before any event runs, so handlers (and nested scans) see it whole.
  // A departed device that is not lent is released when `departed` goes, after its event.
  const bool changed = arrived || !departed.empty();
  const auto living = alive;
  for (const auto& entry : departed) {
    events.OnDeviceUnplug(entry.get());
    if (!*living) return changed;
  }
  // A device that could not be checked out is offered again: udev may have granted access
  // since, or the program that held it may have let it go.
  if (first || changed || CheckOutDue()) events.OnDeviceChange();
  return changed;
}

void HidController::Impl::OnBusChange() {
  const auto living = alive;
  Rescan();
  if (*living) events.OnSystemDeviceChange();
}

void HidController::Impl::Poll() {
  if (!firstScanDone) return;
  if (AnyLent() && std::chrono::steady_clock::now() - lastScan < kLentPollInterval) {
    ArmPoll();  // a scan of the bus's own came meanwhile
    return;
  }
  const auto living = alive;
  // A change found here is one the bus did not report (or not yet): the system's notice.
  if (Rescan() && *living) events.OnSystemDeviceChange();
  if (*living) ArmPoll();
}

void HidController::Impl::ArmPoll() {
  auto next = std::chrono::milliseconds(kPollIntervalMs);
  if (AnyLent()) {
    next = std::max(std::chrono::ceil<std::chrono::milliseconds>(
                        lastScan + kLentPollInterval - std::chrono::steady_clock::now()),
                    std::chrono::milliseconds(1));
  }
  poll->start(next);
}

void HidController::Impl::AwaitDeparture(const std::weak_ptr<Device>& weak,
                                         const std::shared_ptr<ReadLink>& link, int error,
                                         std::chrono::steady_clock::time_point deadline) {
  const auto device = weak.lock();
  if (!device) return;
  const auto living = alive;
  Rescan();
  if (!*living || !device->present || device->link != link) return;  // it left: reported
  {
    std::lock_guard lock(link->mutex);
    if (link->stop) return;
  }
  if (std::chrono::steady_clock::now() < deadline) {
    QTimer::singleShot(kDepartureScanMs, context.get(), [this, weak, link, error, deadline] {
      AwaitDeparture(weak, link, error, deadline);
    });
    return;
  }
  events.OnDeviceDataError(device.get(), static_cast<std::uint32_t>(error));
}

bool HidController::Impl::CheckOut(const std::shared_ptr<Device>& device) {
  int error = 0;
  // The claim first: a device another program holds is not opened at all.
  std::shared_ptr<HidClaim> claim = bus.Claim(device->info, &error);
  std::unique_ptr<HidHandle> reading;
  std::unique_ptr<HidHandle> writing;
  if (claim) reading = bus.Open(device->info.path, &error);
  if (reading) writing = bus.Open(device->info.path, &error);
  if (!reading || !writing) {
    device->checkOutError = error != 0 ? error : EIO;
    ReportOpenError(*device, error);
    return false;
  }
  device->checkOutError = 0;
  device->claim = claim;
  device->readHandle = std::move(reading);
  {
    std::lock_guard lock(device->writeMutex);
    // The write handle keeps the claim too: a write that is still under way at check-in ends
    // before another holder can claim the device.
    device->writeHandle =
        std::shared_ptr<HidHandle>(writing.release(), [claim](HidHandle* handle) { delete handle; });
  }
  device->link = std::make_shared<ReadLink>();
  try {
    device->reader = std::thread(&Impl::ReadLoop, this, context.get(), device->readHandle.get(),
                                 device.get(), std::weak_ptr<Device>(device), device->link);
  } catch (const std::system_error&) {
    device->Release();
    return false;
  }
  device->lent = true;
  return true;
}

void HidController::Impl::ReportOpenError(const Device& device, int error) {
  // A device that vanished between the scan and the open is not an access problem: its
  // departure is reported by the next scan.
  if (error == 0 || IsGoneError(error)) return;
  // udev grants access a moment after the node appears (longer on a busy machine): a refusal
  // counts once it has lasted, and the scans meanwhile offer the device again.
  if ((error == EACCES || error == EPERM) &&
      std::chrono::steady_clock::now() - device.firstListed < HidController::kAccessGrace) {
    return;
  }
  const HidDeviceInfo& info = device.info;
  if (!openErrorsReported.emplace(info.path, error).second) return;
  // Posted: check-out usually runs inside OnEnumerate, and the owner may open a dialog.
  QMetaObject::invokeMethod(
      context.get(), [this, info, error] { events.OnDeviceOpenError(info, error); },
      Qt::QueuedConnection);
}

void HidController::Impl::ReadLoop(Impl* impl, QObject* context, HidHandle* handle,
                                   HidDevice* self, std::weak_ptr<Device> device,
                                   std::shared_ptr<ReadLink> link) {
  pthread_setname_np(pthread_self(), "hid read");  // for profilers and debuggers
  // This thread hands each report to the user-interface thread and then waits for it, so it
  // never needs to pre-empt that thread (or the writer) when a report wakes it. As a batch
  // thread it does not: on a machine with few cores the two otherwise took turns on one core at
  // every hand-off. It still starts at once on an idle core. Best effort: a refusal changes
  // nothing else.
  {
    const sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  }
  std::vector<std::uint8_t> buffer(kReadBufferSize);
  for (;;) {
    // Whether the report before this one is still being handled as the owner is asked below:
    // what it wants may change until that hand-off has ended.
    bool handOffUnderWay = false;
    {
      std::lock_guard lock(link->mutex);
      if (link->stop) return;
      handOffUnderWay = !link->delivered;
    }
    // Every report before the wanted time would be dropped unseen: leave them in the queue
    // instead of waking for each one.
    const auto now = std::chrono::steady_clock::now();
    const std::chrono::steady_clock::duration early =
        handle->KeepsArrivalTimes() ? std::chrono::steady_clock::duration::zero()
                                    : kReadBeforeWanted;
    const auto readAt = impl->events.ReportsWantedFrom(self) - early;
    // A pause shorter than this is not worth its wake-up: the thread reads at once (a report it
    // reads early waits below until its time).
    if (readAt > now + kShortestReadPause && handle->KeepsArrivalTimes()) {
      // The handle times what it queues: wait for the first report from the wanted time on,
      // not for the time itself (the reports queued before it are read and dropped then). A
      // stop or a sooner time asked for before the wait begins ends it at once: check-in
      // cancels the handle's reads, ReportsWantedSooner() interrupts its wait.
      const bool readOn = handle->AwaitReportFrom(
          readAt, readAt + std::chrono::milliseconds(kReadTimeoutMs));
      {
        std::lock_guard lock(link->mutex);
        if (link->stop) return;
        const bool asked = link->askAgain;
        link->askAgain = false;
        if (!readOn || asked) continue;
      }
    } else if (readAt > now + kShortestReadPause) {
      std::unique_lock lock(link->mutex);
      link->changed.wait_until(lock, std::min(readAt, now + kLongestReadPause),
                               [&] { return link->stop || link->askAgain; });
      link->askAgain = false;
      continue;
    }
    int error = 0;
    const int n = handle->Read(buffer.data(), buffer.size(), kReadTimeoutMs, &error);
    if (n == 0) continue;
    // It came no later than now; where the handle times reports as they come, exactly then.
    const auto arrival = handle->LastReportArrival();
    const auto latest = handle->KeepsArrivalTimes() ? arrival : std::chrono::steady_clock::now();
    if (handOffUnderWay) {
      // Read while the report before it was being handled: handed over only after that one.
      std::unique_lock lock(link->mutex);
      link->awaitingDelivery = true;
      link->changed.wait(lock, [&] { return link->delivered || link->stop; });
      link->awaitingDelivery = false;
      if (link->stop) return;
    }
    // A report read before the thread would have read it (the wait was too short to be worth a
    // pause, or the owner moved the time from which it wants reports later while the report
    // before it was being handled) waits here until then, as it would have in the queue, and is
    // asked about then. Where the handle cannot time queued reports, only the latter: its early
    // reads are meant.
    while (n > 0 && (handOffUnderWay || handle->KeepsArrivalTimes())) {
      const auto wanted = impl->events.ReportsWantedFrom(self);
      const auto until = wanted - early;
      const auto at = std::chrono::steady_clock::now();
      if (latest >= wanted || at >= until) break;
      std::unique_lock lock(link->mutex);
      link->changed.wait_until(lock, std::min(until, at + kLongestReadPause),
                               [&] { return link->stop || link->askAgain; });
      link->askAgain = false;
      if (link->stop) return;
    }
    // A report the owner drops unseen is not handed over at all.
    // Asked with the latest moment it can have come: only a report that certainly came before
    // the wanted time is dropped here (one that waited in the queue while the thread was late
    // goes to the owner, which can tell more).
    if (n > 0 && !impl->events.KeepTimedReport(
                     self, arrival, latest, buffer.data(),
                     std::min(static_cast<std::size_t>(n), buffer.size()))) {
      impl->events.OnReportDropped(
          self, buffer.data(), std::min(static_cast<std::size_t>(n), buffer.size()), arrival);
      continue;
    }

    std::unique_lock lock(link->mutex);
    if (link->stop) return;
    if (n > 0) {
      link->report.assign(buffer.begin(),
                          buffer.begin() + static_cast<std::ptrdiff_t>(
                                               std::min(static_cast<std::size_t>(n), buffer.size())));
      link->arrival = arrival;
      link->latest = latest;
      link->error = 0;
    } else {
      link->report.clear();
      link->error = error != 0 ? error : EIO;
    }
    const bool gone = n < 0 && IsGoneError(link->error);
    link->delivered = false;
    lock.unlock();
    QMetaObject::invokeMethod(
        context, [impl, device, link] { impl->Deliver(device, link); }, Qt::QueuedConnection);
    lock.lock();
    if (gone) {
      // The device has left: read no more, and wait for the check-in that the departure brings.
      link->changed.wait(lock, [&] { return link->stop; });
      return;
    }
    if (n < 0) {
      // Do not flood the owner with one failing read after the other: the error is handled
      // first, then the thread pauses.
      link->awaitingDelivery = true;
      link->changed.wait(lock, [&] { return link->delivered || link->stop; });
      link->awaitingDelivery = false;
      if (link->stop) return;
      if (link->changed.wait_for(lock, kErrorBackoff, [&] { return link->stop; })) return;
    }
    // The thread goes on at once, without waiting for the hand-off to end (its end wakes the
    // thread only where it waits for it): it pauses until the owner wants reports again, or
    // reads the next one while this one is being handled.
  }
}

void HidController::Impl::Deliver(const std::weak_ptr<Device>& weak,
                                  const std::shared_ptr<ReadLink>& link) {
  std::vector<std::uint8_t> report;
  std::chrono::steady_clock::time_point arrival;
  std::chrono::steady_clock::time_point latest;
  int error = 0;
  {
    std::lock_guard lock(link->mutex);
    if (link->stop || link->delivered) return;
    report = std::move(link->report);
    arrival = link->arrival;
    latest = link->latest;
    error = link->error;
  }
  // The read thread goes on once this returns, whatever the handler does (also if it throws).
  struct Done {
    const std::shared_ptr<ReadLink>& link;
    ~Done() {
      bool awaited = false;
      {
        std::lock_guard lock(link->mutex);
        link->delivered = true;
        awaited = link->awaitingDelivery;
      }
      // Unlocked: the woken read thread takes the lock at once. Only when it waits for this:
      // a wake-up it does not need costs a thread switch on each side.
      if (awaited) link->changed.notify_all();
    }
  } done{link};
  // Held for the handler's duration: a check-in from inside it may release the device.
  const std::shared_ptr<Device> device = weak.lock();
  if (!device) return;

  if (error == 0) {
    if (report.empty()) return;
    const auto size = static_cast<std::uint16_t>(report.size() - 1);
    events.OnDeviceData(device.get(), report[0], report.data() + 1, size, arrival, latest);
    return;
  }
  if (IsGoneError(error)) {
    // The handle says the device has left. The scan reports the departure (the bus's own
    // notice may come later, or never); a device that stays listed has a read error to report.
    AwaitDeparture(device, link, error, std::chrono::steady_clock::now() + kDepartureWait);
    return;
  }
  events.OnDeviceDataError(device.get(), static_cast<std::uint32_t>(error));
}

HidController::HidController(HidBus& bus, HidControllerEvents& events, std::uint16_t vendorFilter,
                             DeviceFilter deviceFilter)
    : impl_(std::make_unique<Impl>(bus, events, vendorFilter, std::move(deviceFilter))) {
  Impl* impl = impl_.get();
  impl->listener = bus.AddChangeListener([impl] { impl->OnBusChange(); });
  QTimer::singleShot(0, impl->context.get(), [impl] {
    if (!impl->firstScanDone) impl->Rescan();
  });
  impl->poll = new QTimer(impl->context.get());  // goes with the context
  impl->poll->setTimerType(Qt::PreciseTimer);  // a coarse one may tick early and find no scan due
  QObject::connect(impl->poll, &QTimer::timeout, impl->context.get(), [impl] { impl->Poll(); });
  impl->poll->start(kPollIntervalMs);
}

HidController::~HidController() {
  *impl_->alive = false;
  impl_->bus.RemoveChangeListener(impl_->listener);
  for (const auto* list : {&impl_->present, &impl_->left}) {
    for (const auto& entry : *list) {
      if (entry->lent) entry->Release();
    }
  }
  // Drops every hand-off and deferred event still queued.
  impl_->context.reset();
}

int HidController::Enumerate() {
  const auto living = impl_->alive;
  const std::vector<std::shared_ptr<Device>> snapshot = impl_->present;
  int visited = 0;
  for (const auto& entry : snapshot) {
    // A nested scan (from a handler's dialog) may have changed the list meanwhile.
    const auto& now = impl_->present;
    const auto at = std::find(now.begin(), now.end(), entry);
    if (at == now.end()) continue;
    ++visited;
    const bool more = impl_->events.OnEnumerate(entry.get(), static_cast<int>(at - now.begin()));
    if (!*living || !more) break;
  }
  return visited;
}

bool HidController::CheckOutByIndex(HidDevice*& device, int index) {
  device = nullptr;
  if (index < 0 || static_cast<std::size_t>(index) >= impl_->present.size()) return false;
  const auto entry = impl_->present[static_cast<std::size_t>(index)];
  if (entry->lent || !impl_->CheckOut(entry)) return false;
  device = entry.get();
  return true;
}

void HidController::CheckIn(HidDevice*& device) {
  if (device == nullptr) return;
  const auto entry = impl_->Find(device);
  device = nullptr;
  if (!entry || !entry->lent) return;
  entry->Release();
  if (!entry->present) std::erase(impl_->left, entry);
  // Without a lent device the scans are due every 250 ms again.
  if (!impl_->AnyLent()) impl_->ArmPoll();
}

void HidController::Rescan() { impl_->Rescan(); }

void HidController::ReportsWantedSooner() {
  for (const auto* list : {&impl_->present, &impl_->left}) {
    for (const std::shared_ptr<Device>& device : *list) {
      if (!device->lent || !device->link) continue;
      {
        std::lock_guard lock(device->link->mutex);
        device->link->askAgain = true;
        device->link->changed.notify_all();
      }
      if (device->readHandle) device->readHandle->InterruptWait();
    }
  }
}

int HidController::Count() const { return static_cast<int>(impl_->present.size()); }

}  // namespace varnel::hid
