#include "usb/lusb.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>

namespace varnel::usb {

namespace {

// Places in a framed packet as written: 10 02 00 <address> <length> <command> ...
constexpr std::size_t kAddressByte = 3;
constexpr std::size_t kCommandByte = 5;
// After a packet with this command the idle notification comes as soon as the idle limit is
// reached; after any other, only once more than kQuietRoundsBeforeIdle further quiet waits pass.
constexpr std::uint8_t kQuickIdleCommand = 5;
constexpr std::int32_t kQuietRoundsBeforeIdle = 3;

}  // namespace

LUsb::LUsb(LUsbOwner* ownerIn) : owner(ownerIn), life(std::make_shared<Life>()) {
  life->self = this;
  life->owner = ownerIn;
}

LUsb::~LUsb() { Shutdown(); }

void LUsb::Shutdown() {
  StopThread();
  life->self = nullptr;
  life->owner = nullptr;
}

bool LUsb::Start() {
  if (running.load()) {
    return false;
  }
  if (thread.joinable()) {
    thread.join();  // a thread that already left its loop
  }
  stopEvent.Reset();
  sendEvent.Reset();
  receiveEvent.Reset();
  finishedEvent.Reset();
  stopRequested.store(false);
  {
    std::lock_guard<std::mutex> guard(receiveGuard);
    receiveQueue.clear();
  }
  {
    std::lock_guard<std::mutex> guard(sendGuard);
    sendMailbox.clear();  // nothing of an earlier run reaches the device in this one
  }
  gate = platform::UiCallGate::Create(poster);
  // Set before the thread exists: the thread clears it as it leaves its loop.
  running.store(true);
  try {
    thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    running.store(false);
    gate.reset();
    return false;
  }
  return true;
}

void LUsb::Stop() { StopThread(); }

void LUsb::StopThread() {
  if (!thread.joinable()) {
    return;
  }
  stopRequested.store(true);
  if (gate) {
    gate->Close();  // releases a delivery the thread waits in
  }
  stopEvent.Set();
  if (thread.get_id() == std::this_thread::get_id()) {
    return;  // cannot join itself; the next Stop from another thread joins
  }
  if (platform::WaitAny({&finishedEvent}, stopWaitMs) == platform::kWaitTimeout) {
    Notify(kNotifyStopTimeout, 0);
    // The object must not outlive its thread: keep waiting (the thread is inside a write).
    platform::WaitAny({&finishedEvent}, platform::kInfinite);
  }
  thread.join();
}

void LUsb::SendBytes(const std::uint8_t* data, std::int32_t length) {
  if (!running.load() || length < 0 || length > kMailboxSize ||
      (data == nullptr && length > 0)) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(sendGuard);
    BSTM packet;
    if (!spareSends.empty()) {
      packet = std::move(spareSends.back());
      spareSends.pop_back();
    }
    packet.assign(data, data + length);
    sendMailbox.push_back(std::move(packet));
  }
  sendEvent.Set();
}

void LUsb::SendPacket(const BSTM& packet) {
  if (packet.size() > static_cast<std::size_t>(kMailboxSize)) {
    return;
  }
  SendBytes(packet.data(), static_cast<std::int32_t>(packet.size()));
}

void LUsb::Receive(const std::uint8_t* data, std::int32_t length) {
  if (!running.load() || data == nullptr || length <= 0 || length > kMailboxSize) {
    return;
  }
  const auto size = static_cast<std::size_t>(length);
  {
    std::lock_guard<std::mutex> guard(receiveGuard);
    if (receiveQueue.size() >= kMaxPendingReceives) {
      return;
    }
    BSTM chunk;
    if (!spareChunks.empty()) {
      chunk = std::move(spareChunks.back());
      spareChunks.pop_back();
    }
    chunk.assign(data, data + size);
    receiveQueue.push_back(std::move(chunk));
  }
  receiveEvent.Set();
}

void LUsb::OnByte(std::uint8_t byte) {
  PostWhileAlive([byte](LUsb& self) { self.owner->OnUsbByte(byte); });
}

void LUsb::Notify(std::int32_t code, std::int32_t value) {
  PostWhileAlive([code, value](LUsb& self) { self.owner->OnUsbNotify(code, value); });
}

void LUsb::SetWaitTimeout(std::int32_t milliseconds) {
  waitTimeout.store(std::max<std::int32_t>(milliseconds, 1));
}

bool LUsb::IdleTimeout(std::int8_t& count, std::int32_t& rounds, std::int32_t limit,
                       std::uint8_t lastByte5) {
  if (count < limit) {
    rounds = 0;
    ++count;
    return false;
  }
  if (rounds > kQuietRoundsBeforeIdle || lastByte5 == kQuickIdleCommand) {
    count = 0;
    return true;
  }
  ++rounds;
  return false;
}

bool LUsb::DeliverToOwner(const BSTM& packet, std::uint32_t elapsedMs) {
  // The call carries its own copy of the bytes and the shared Life; it never touches this object,
  // which the owner's handler may destroy.
  std::shared_ptr<Life> shared = life;
  return gate->RunAndWait([shared, copy = packet, elapsedMs] {
    if (shared->self != nullptr) {
      shared->owner->OnUsbPacket(copy, elapsedMs);
    }
    // The handler may have destroyed this object.
    if (shared->self != nullptr) {
      shared->self->OnDelivered();
    }
  });
}

bool LUsb::DeliverHere(const BSTM& packet, std::uint32_t elapsedMs) {
  if (stopRequested.load()) {
    return false;
  }
  // The owner's handler may stop or destroy this object: only the shared Life tells afterwards.
  const std::shared_ptr<Life> shared = life;
  shared->owner->OnUsbPacket(packet, elapsedMs);
  if (shared->self == nullptr) {
    return false;
  }
  shared->self->OnDelivered();
  return shared->self != nullptr && !stopRequested.load();
}

void LUsb::PostWhileAlive(std::function<void(LUsb&)> call) {
  std::shared_ptr<Life> shared = life;
  poster.Post([shared, call = std::move(call)] {
    if (shared->self != nullptr) {
      call(*shared->self);
    }
  });
}

void LUsb::Run() {
  pthread_setname_np(pthread_self(), "usb writer");  // for profilers and debuggers
  // Everything this thread does is handed to it by the user-interface thread or handed back to
  // it synchronously: it never needs to pre-empt that thread when it wakes, and as a batch
  // thread it does not (on a machine with few cores the two otherwise took turns on one core
  // at every hand-off). It still starts at once on an idle core. Best effort.
  {
    const sched_param batch{};
    (void)pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
  }
  std::int32_t idleRounds = 0;
  platform::Event* const events[] = {&receiveEvent, &sendEvent, &stopEvent};
  for (;;) {
    const int which = platform::WaitAny(events, std::size(events), waitTimeout.load());
    if (which == 0) {
      RunReceived();
    } else if (which == 1) {
      idleCount = 0;
      WriteNext();
    } else if (which == platform::kWaitTimeout) {
      if (IdleTimeout(idleCount, idleRounds, idleLimit, writeBuffer[kCommandByte])) {
        Notify(kNotifyIdle, writeBuffer[kAddressByte]);
      }
    } else {
      break;  // stop requested
    }
    if (!stopRequested.load()) {
      AfterWake();
    }
  }
  Notify(kNotifyThreadEnd, writeBuffer[kAddressByte]);
  running.store(false);
  finishedEvent.Set();
}

void LUsb::WriteNext() {
  // One packet per wake-up, the oldest: received bytes that arrived meanwhile are handled before
  // the next packet is written, as the wait order says.
  std::int32_t length = 0;
  bool more = false;
  {
    std::lock_guard<std::mutex> guard(sendGuard);
    if (sendMailbox.empty()) {
      return;
    }
    BSTM packet = std::move(sendMailbox.front());
    sendMailbox.pop_front();
    more = !sendMailbox.empty();
    length = static_cast<std::int32_t>(packet.size());  // at most kMailboxSize
    if (!packet.empty()) {
      std::memcpy(writeBuffer.data(), packet.data(), packet.size());
    }
    packet.clear();
    spareSends.push_back(std::move(packet));
  }
  {
    std::lock_guard<platform::Lock> held(lock);
    owner->WriteReport(writeBuffer.data(), length);
  }
  if (more) {
    sendEvent.Set();  // one signal may have stood for several packets
  }
}

void LUsb::RunReceived() {
  // Every chunk queued so far; one signal may stand for several Receive calls.
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(receiveGuard);
      if (receiveQueue.empty()) {
        return;
      }
      BSTM chunk = std::move(receiveQueue.front());
      receiveQueue.pop_front();
      if (stopRequested.load()) {
        receiveQueue.clear();  // nothing can be delivered any more
        return;
      }
      receiveLength = static_cast<std::int32_t>(chunk.size());  // at most kMailboxSize
      std::memcpy(receiveBuffer.data(), chunk.data(), chunk.size());
      chunk.clear();
      spareChunks.push_back(std::move(chunk));
    }
    std::lock_guard<platform::Lock> held(lock);
    for (std::int32_t i = 0; i < receiveLength && !stopRequested.load(); ++i) {
      OnByte(receiveBuffer[static_cast<std::size_t>(i)]);
    }
  }
}

}  // namespace varnel::usb
