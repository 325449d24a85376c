// The command channel: one request in flight, the rest queued; received bytes assembled into
// packets (64 raw bytes from the updater, or whole frames from the running firmware) and
// delivered one at a time to the owner, which usually hands over the next request while it
// handles the reply; and a keep-alive command every 3 seconds while the channel is at rest.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "protocol/device.h"
#include "protocol/lcmd.h"
#include "usb/lusb.h"

class QTimer;

namespace varnel::usb {

inline constexpr std::int32_t kKeepAliveIntervalMs = 3000;
inline constexpr std::uint8_t kKeepAliveCommand = device::kKeepAliveCode;
inline constexpr std::size_t kRawPacketSize = kRawReplySize;  // one packet of the updater
inline constexpr std::uint32_t kElapsedMsMax = 0xFFFFFFFFu;

class LUsbProc : public LUsb {
 public:
  explicit LUsbProc(LUsbOwner* owner);
  // Stops the channel (timer, queue, writer thread) before anything of it goes.
  ~LUsbProc() override;

  // Creates and starts the keep-alive timer (also when the thread then fails to start), then
  // starts the writer thread. False, with nothing changed, when already running.
  bool Start() override;
  // Stops the timer, empties the queue, stops and joins the writer thread, destroys the timer.
  // Returns promptly also from inside the owner's OnUsbPacket of this channel.
  void Stop() override;
  // Writer thread: packet assembly.
  void OnByte(std::uint8_t byte) override;
  // User-interface thread: runs received bytes through the same assembly at once and delivers
  // each whole packet to the owner's OnUsbPacket right here, then hands the next queued packet
  // to the writer thread, as a delivery by the writer thread would; no round trip through the
  // writer thread (one wake-up of each thread less per reply). The owner may stop or destroy
  // the channel from its handler: the rest of the bytes is then dropped. A channel is fed
  // either this way or through Receive, never both.
  void ReceiveHere(const std::uint8_t* data, std::int32_t length);
  void SetWaitTimeout(std::int32_t milliseconds) override;
  // How long a request may wait for its reply before the channel gives it up: the writer thread
  // then takes the channel out of flight, hands over the next queued packet (or comes to rest,
  // so the keep-alive resumes) and notifies the owner (kNotifyReplyTimeout). It looks at each of
  // its wake-ups, the quiet wait time-outs included, so a request is given up between this
  // limit and this limit plus the wait time-out. 0 (the default): no time-out.
  void SetReplyTimeout(std::int32_t milliseconds);
  std::int32_t ReplyTimeout() const { return replyTimeoutMs.load(); }

  // Sends one packet (copied): written at once when the channel is at rest, else queued until
  // the replies before it have been delivered. Ignored unless running, and for a packet longer
  // than 1024 bytes. Sets the assembly mode from the packet's shape. Every packet handed over
  // reaches the writer thread once, in the order handed over.
  void Transmit(const BSTM& packet);
  // The same for a packet the device never answers: it is written in its turn, but the channel
  // does not wait for a reply to it (at rest it stays at rest, and a queue goes on with the
  // packet after it).
  void TransmitUnanswered(const BSTM& packet);
  // While keep-alive is off its timer does not run (nothing would be sent), so sends and
  // deliveries do not restart it; switched on, it starts its interval from then.
  void SetKeepAliveOff(bool flag);
  // The keep-alive timer's tick: sends the keep-alive command when the channel is at rest and
  // keep-alive is on.
  void OnKeepAliveTimer();

  bool InFlight() const;
  std::size_t QueuedCount() const;
  PacketForm RxMode() const { return rxMode.load(); }
  bool KeepAliveOff() const { return keepAliveOff; }
  bool KeepAliveActive() const;
  // Milliseconds until the next keep-alive tick; -1 when the timer is not running.
  int KeepAliveRemainingMs() const;
  // Interval of the keep-alive timer (3000 ms by default); a running timer starts over with it.
  void SetKeepAliveInterval(std::int32_t milliseconds);

  // Milliseconds between two counter readings, `sentAt` and `now`, rounded down, held at
  // 0xFFFFFFFF; 0 when `now` is not after `sentAt` or the frequency is not positive. Never
  // overflows.
  static std::uint32_t ElapsedMs(std::int64_t sentAt, std::int64_t now, std::int64_t frequency);

 protected:
  // Writer thread, lock held: a complete packet is in rxPacket.
  void Deliver();
  // One received byte through the assembly (rxPacket); true when rxPacket now holds a whole
  // packet. On the thread that assembles: the writer thread (OnByte), or the user-interface
  // thread (ReceiveHere).
  bool Assemble(std::uint8_t byte);
  // The milliseconds since the last packet was handed to the writer thread; false when none
  // ever was (then no one awaits a packet).
  bool SinceLastSend(std::uint32_t* elapsedMs) const;
  // Writer thread: after a delivered packet, writes the next queued one or comes to rest.
  void SendNext();
  // The keep-alive starts its 3 seconds over once a reply has been handled: done within the
  // delivery, so no call of its own wakes the user-interface thread.
  void OnDelivered() override { RestartKeepAlive(); }
  // Writer thread: gives up on a request in flight for longer than the reply time-out.
  void AfterWake() override;

  // ---- fields of the channel ----
  std::atomic<PacketForm> rxMode{kFormRaw};  // set by Transmit, read by the assembly
  bool keepAliveOff = false;                     // user-interface thread
  bool inFlight = false;                         // guarded by queueGuard
  BSTM rxPacket;                                 // writer thread: the packet being assembled
  struct Queued {
    BSTM packet;
    bool answered = true;  // the channel waits for a reply once it has been handed over
  };
  std::deque<Queued> sendQueue;                  // guarded by queueGuard
  std::unique_ptr<QTimer> keepAliveTimer;        // user-interface thread
  std::int32_t keepAliveInterval = kKeepAliveIntervalMs;
  std::int32_t keepAliveAddress = 1;
  std::atomic<std::int32_t> replyTimeoutMs{0};
  std::int64_t sendCount = 0;         // guarded by queueGuard
  std::int64_t counterFrequency = 0;  // guarded by queueGuard

 private:
  void Send(const BSTM& packet, bool answered);
  // queueGuard held: hands `packet` to the writer thread. Done under the guard, so packets reach
  // the send mailbox in the order the channel decided to send them.
  void HandOver(const BSTM& packet);
  void RestartKeepAlive();

  // Held only for the queue operations, never across a delivery.
  mutable std::mutex queueGuard;
  // Writer thread: the mode rxPacket is being assembled in; a change of rxMode drops a partial
  // packet rather than finishing it under the other rule.
  PacketForm assemblyMode = kFormRaw;
};

}  // namespace varnel::usb
