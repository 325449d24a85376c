/*
 * Owns the simulated device's lifetime and gives other threads a locked view of its state.
 * Plugging and unplugging are posted as controls to the device's thread, while fault changes are
 * made directly under the mutex and then signalled to it. Readers take the same mutex and return
 * copies, so each result is consistent in itself, but two calls in a row may straddle a change.
 */
#include "sim/sim_device.h"

#include <algorithm>
#include <utility>

#include "sim/sim_impl.h"

namespace varnel::sim {

using namespace wire;

namespace {
// zeroLatency wins over an explicit updaterTiming; the style's defaults apply only when neither is
// set.
UpdaterTiming EffectiveTiming(const SimConfig& c) {
  if (c.zeroLatency) return UpdaterTiming{Ms{0}, Ms{0}, Ms{0}, Ms{0}};
  return c.updaterTiming.value_or(UpdaterTiming::Defaults(c.style));
}
}  // namespace

// Once c is moved from, everything reads cfg, so cfg must stay declared ahead of the members
// initialised from it.
SimDevice::Impl::Impl(hid::VirtualBus& b, SimConfig c)
    : bus(b),
      cfg(std::move(c)),
      timing(EffectiveTiming(cfg)),
      runDelay(cfg.zeroLatency ? Ms{0} : cfg.runReplyDelay),
      device(std::make_shared<hid::VirtualDevice>(kVendorId, kRunProductId,
                                                  static_cast<std::uint16_t>(kReportWithId),
                                                  static_cast<std::uint16_t>(kReportWithId))),
      flash(cfg.mcuFlashBytes),
      dsp(cfg.dspMemoryBytes, 0),
      chunkSeen(cfg.dspMemoryBytes / kChunkBytes, false) {
  // The factory firmware: a recognisable pattern, so an erase and a partial write show.
  for (std::size_t i = 0; i < flash.size(); ++i) {
    // The i >> 8 term makes 256-byte pages differ: byte 0 is 0x07, byte 256 is 0x06. Without it
    // every page would be the same.
    flash[i] = static_cast<std::uint8_t>((i * 31 + 7) ^ (i >> 8));
  }
}

SimDevice::SimDevice(hid::VirtualBus& bus, SimConfig config)
    : impl_(std::make_shared<Impl>(bus, std::move(config))) {
  impl_->Start();
}

// The order matters: leave the bus while the thread still serves controls, then stop and join it,
// and only then detach the write handler.
SimDevice::~SimDevice() {
  impl_->Post(Impl::Control::Unplug);
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->work.notify_one();
  impl_->thread.join();
  impl_->device->SetWriteHandler(nullptr);
}

void SimDevice::PlugIn() { impl_->Post(Impl::Control::PlugIn); }
void SimDevice::Unplug() { impl_->Post(Impl::Control::Unplug); }

bool SimDevice::AddFault(std::string_view text, std::string* error) {
  bool ok = false;
  {
    std::lock_guard lock(impl_->mu);
    ok = impl_->faults.Add(text, error);
    impl_->wake = true;
  }
  impl_->work.notify_one();
  return ok;
}

void SimDevice::ClearFaults() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->faults.Clear();
    // Held outside the fault set, so clearing the set alone would leave it pending.
    impl_->nextGarbage.reset();
    impl_->wake = true;
  }
  impl_->work.notify_one();
}

std::span<const FaultInfo> SimDevice::FaultList() { return FaultSet::List(); }

Mode SimDevice::CurrentMode() const {
  std::lock_guard lock(impl_->mu);
  return impl_->busMode;
}

std::string SimDevice::Path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->path;
}

std::vector<std::uint8_t> SimDevice::McuFlash() const {
  std::lock_guard lock(impl_->mu);
  return impl_->flash;
}

std::uint32_t SimDevice::AnnouncedLength() const {
  std::lock_guard lock(impl_->mu);
  return impl_->announced;
}

std::uint32_t SimDevice::StartAddress() const {
  std::lock_guard lock(impl_->mu);
  return impl_->startAddress;
}

std::uint32_t SimDevice::ReceivedLength() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<std::uint8_t> SimDevice::DspMemory() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dsp;
}

bool SimDevice::DspRunning() const {
  std::lock_guard lock(impl_->mu);
  return impl_->dspRunning;
}

std::uint32_t SimDevice::DeviceKey() const {
  std::lock_guard lock(impl_->mu);
  return impl_->key;
}

Counters SimDevice::GetCounters() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counters;
}

std::vector<LoggedRequest> SimDevice::RequestLog() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<std::chrono::steady_clock::time_point> SimDevice::PushTimes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->pushTimes;
}

std::vector<Refusal> SimDevice::Refusals() const {
  std::lock_guard lock(impl_->mu);
  return impl_->refusals;
}

bool SimDevice::WaitUntil(const std::function<bool()>& pred, Ms timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::unique_lock lock(impl_->mu);
  for (;;) {
    // Noted before pred runs unlocked: a change made meanwhile alters generation, so the wait
    // below returns at once instead of missing it.
    const std::uint64_t seen = impl_->generation;
    lock.unlock();
    if (pred()) return true;
    lock.lock();
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->generation != seen; })) {
      lock.unlock();
      // One last check at the deadline, again unlocked because pred may call the readers, which
      // take mu.
      return pred();
    }
  }
}

}  // namespace varnel::sim
