#include "usb/lusb_proc.h"

#include <algorithm>
#include <limits>

#include <QTimer>

namespace varnel::usb {

LUsbProc::LUsbProc(LUsbOwner* ownerIn) : LUsb(ownerIn) {
  rxPacket.reserve(std::numeric_limits<std::uint8_t>::max() + kFrameOverhead);
}

LUsbProc::~LUsbProc() {
  LUsbProc::Stop();
  Shutdown();
}

bool LUsbProc::Start() {
  if (Running()) {
    return false;  // a second timer would replace the running one
  }
  keepAliveTimer = std::make_unique<QTimer>();
  keepAliveTimer->setTimerType(Qt::PreciseTimer);  // a coarse timer may tick 5% early or late
  keepAliveTimer->setInterval(keepAliveInterval);
  QObject::connect(keepAliveTimer.get(), &QTimer::timeout, keepAliveTimer.get(),
                   [this] { OnKeepAliveTimer(); });
  if (!keepAliveOff) {
    keepAliveTimer->start();
  }
  return LUsb::Start();
}

void LUsbProc::Stop() {
  if (keepAliveTimer) {
    keepAliveTimer->stop();
  }
  {
    std::lock_guard<std::mutex> guard(queueGuard);
    sendQueue.clear();
  }
  LUsb::Stop();
  keepAliveTimer.reset();
}

void LUsbProc::SetWaitTimeout(std::int32_t milliseconds) { LUsb::SetWaitTimeout(milliseconds); }

void LUsbProc::Transmit(const BSTM& packet) { Send(packet, true); }

void LUsbProc::TransmitUnanswered(const BSTM& packet) { Send(packet, false); }

void LUsbProc::Send(const BSTM& packet, bool answered) {
  if (!Running() || packet.size() > static_cast<std::size_t>(kMailboxSize)) {
    return;
  }
  RestartKeepAlive();
  rxMode.store(IsFrame(packet) ? kFormFramed : kFormRaw);
  std::lock_guard<std::mutex> guard(queueGuard);
  if (!inFlight) {
    // At rest: written at once. Only a packet that gets a reply puts the channel in flight.
    inFlight = answered;
    HandOver(packet);
  } else {
    sendQueue.push_back({packet, answered});
  }
}

void LUsbProc::HandOver(const BSTM& packet) {
  sendCount = platform::QueryCounter();
  counterFrequency = platform::QueryFrequency();
  LUsb::SendPacket(packet);
}

void LUsbProc::OnKeepAliveTimer() {
  if (keepAliveOff) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(queueGuard);
    if (inFlight || !sendQueue.empty()) {
      return;
    }
  }
  const LCmd keepAlive(static_cast<std::uint8_t>(keepAliveAddress), kKeepAliveCommand);
  Transmit(EncodePacket(keepAlive, kFormFramed));
}

bool LUsbProc::Assemble(std::uint8_t byte) {
  const PacketForm mode = rxMode.load();
  if (mode != assemblyMode) {
    rxPacket.clear();
    assemblyMode = mode;
  }
  if (mode == kFormRaw) {
    rxPacket.push_back(byte);
    return rxPacket.size() >= kRawPacketSize;
  }
  // Framed: wait for 10 02, then take bytes until the length byte says the frame is whole.
  // rxPacket never grows beyond 255 + 8 bytes.
  if (rxPacket.empty() && byte != kDle) {
    return false;
  }
  if (rxPacket.size() == 1 && byte != kStx) {
    return false;
  }
  rxPacket.push_back(byte);
  return rxPacket.size() > kFrameLengthByte &&
         rxPacket.size() == rxPacket[kFrameLengthByte] + kFrameOverhead;
}

void LUsbProc::OnByte(std::uint8_t byte) {
  if (Assemble(byte)) {
    Deliver();
    rxPacket.clear();
  }
}

void LUsbProc::ReceiveHere(const std::uint8_t* data, std::int32_t length) {
  if (!Running() || data == nullptr || length <= 0 || length > kMailboxSize) {
    return;
  }
  for (std::int32_t i = 0; i < length; ++i) {
    if (!Assemble(data[i])) {
      continue;
    }
    // The packet leaves rxPacket before the owner sees it: the handler may destroy the channel.
    const BSTM packet(rxPacket.begin(), rxPacket.end());
    rxPacket.clear();
    std::uint32_t elapsedMs = 0;
    if (!SinceLastSend(&elapsedMs)) {
      continue;  // nothing was ever sent: no one awaits this packet
    }
    if (!DeliverHere(packet, elapsedMs)) {
      return;  // stopped or destroyed by the owner: nothing more is delivered or written
    }
    SendNext();
  }
}

bool LUsbProc::SinceLastSend(std::uint32_t* elapsedMs) const {
  const std::int64_t now = platform::QueryCounter();
  std::int64_t count = 0;
  std::int64_t frequency = 0;
  {
    std::lock_guard<std::mutex> guard(queueGuard);
    count = sendCount;
    frequency = counterFrequency;
  }
  *elapsedMs = ElapsedMs(count, now, frequency);
  return frequency != 0;
}

void LUsbProc::Deliver() {
  std::uint32_t elapsedMs = 0;
  if (!SinceLastSend(&elapsedMs)) {
    return;  // nothing was ever sent: no one awaits this packet
  }
  if (!DeliverToOwner(rxPacket, elapsedMs)) {
    return;  // stopped: nothing more is written
  }
  SendNext();
}

void LUsbProc::SendNext() {
  std::lock_guard<std::mutex> guard(queueGuard);
  // Packets that get no reply go out one after the other until one that is answered has been
  // handed over (the channel stays in flight) or the queue is empty (the channel comes to rest).
  while (!sendQueue.empty()) {
    Queued next = std::move(sendQueue.front());
    sendQueue.pop_front();
    HandOver(next.packet);
    if (next.answered) {
      return;
    }
  }
  inFlight = false;
}

void LUsbProc::SetReplyTimeout(std::int32_t milliseconds) {
  replyTimeoutMs.store(std::max<std::int32_t>(milliseconds, 0));
}

void LUsbProc::AfterWake() {
  const std::int32_t limit = replyTimeoutMs.load();
  if (limit <= 0) {
    return;
  }
  std::uint32_t waited = 0;
  {
    std::lock_guard<std::mutex> guard(queueGuard);
    if (!inFlight || counterFrequency == 0) {
      return;
    }
    waited = ElapsedMs(sendCount, platform::QueryCounter(), counterFrequency);
    if (waited < static_cast<std::uint32_t>(limit)) {
      return;
    }
    // No reply will come for it: the queue goes on as if it had.
    inFlight = false;
    while (!sendQueue.empty()) {
      Queued next = std::move(sendQueue.front());
      sendQueue.pop_front();
      HandOver(next.packet);
      if (next.answered) {
        inFlight = true;
        break;
      }
    }
  }
  Notify(kNotifyReplyTimeout, static_cast<std::int32_t>(std::min<std::uint32_t>(waited, 0x7FFFFFFF)));
}

void LUsbProc::RestartKeepAlive() {
  // Off, it is not restarted: two restarts of a Qt timer per request otherwise (the send and the
  // delivery), for a timer whose tick would send nothing.
  if (keepAliveTimer && !keepAliveOff) {
    keepAliveTimer->start(keepAliveInterval);
  }
}

void LUsbProc::SetKeepAliveOff(bool flag) {
  if (keepAliveOff == flag) {
    return;
  }
  keepAliveOff = flag;
  if (!keepAliveTimer) {
    return;
  }
  if (flag) {
    keepAliveTimer->stop();
  } else {
    keepAliveTimer->start(keepAliveInterval);
  }
}

bool LUsbProc::InFlight() const {
  std::lock_guard<std::mutex> guard(queueGuard);
  return inFlight;
}

std::size_t LUsbProc::QueuedCount() const {
  std::lock_guard<std::mutex> guard(queueGuard);
  return sendQueue.size();
}

bool LUsbProc::KeepAliveActive() const { return keepAliveTimer && keepAliveTimer->isActive(); }

int LUsbProc::KeepAliveRemainingMs() const {
  return keepAliveTimer ? keepAliveTimer->remainingTime() : -1;
}

void LUsbProc::SetKeepAliveInterval(std::int32_t milliseconds) {
  keepAliveInterval = std::max<std::int32_t>(milliseconds, 1);
  if (keepAliveTimer) {
    keepAliveTimer->setInterval(keepAliveInterval);  // restarts a running timer
  }
}

std::uint32_t LUsbProc::ElapsedMs(std::int64_t sentAt, std::int64_t now,
                                  std::int64_t frequency) {
  if (frequency <= 0 || now <= sentAt) {
    return 0;
  }
  // The difference of two int64 fits an uint64 when now > sentAt; times 1000 it needs at
  // most 74 bits.
  __extension__ using Wide = unsigned __int128;
  const Wide diff = static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(sentAt);
  const Wide ms = diff * 1000u / static_cast<std::uint64_t>(frequency);
  return ms >= kElapsedMsMax ? kElapsedMsMax : static_cast<std::uint32_t>(ms);
}

}  // namespace varnel::usb
