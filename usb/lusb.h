// The writer thread of the USB transport. It writes each packet as one HID output report through
// its owner, runs received bytes through a per-byte handler and tells its owner when it idles and
// when it ends. All blocking work (the HID write, the packet deliveries) happens on this thread,
// never on the user-interface thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "protocol/lcmd.h"
#include "usb/platform.h"
#include "usb/usb_owner.h"

namespace varnel::usb {

// Size of the send mailbox and of the biggest packet or received chunk the transport takes.
inline constexpr std::int32_t kMailboxSize = 1024;
// Received chunks waiting for the writer thread beyond this many are dropped (the kernel keeps
// 64 reports per handle; this only bounds a device that streams while a delivery is held up).
inline constexpr std::size_t kMaxPendingReceives = 4096;

// Notification codes passed to LUsbOwner::OnUsbNotify.
inline constexpr std::int32_t kNotifyIdle = 0;         // value: address byte of the last packet
inline constexpr std::int32_t kNotifyStopTimeout = 5;  // value: 0
inline constexpr std::int32_t kNotifyThreadEnd = 6;    // value: address byte of the last packet
// The command channel gave up on a request that got no reply within its reply time-out (value:
// the milliseconds it waited).
inline constexpr std::int32_t kNotifyReplyTimeout = 7;

inline constexpr std::int32_t kDefaultWaitTimeoutMs = 800;
inline constexpr std::int32_t kDefaultIdleLimit = 2;
inline constexpr std::int32_t kStopWaitMs = 5000;

class LUsb {
 public:
  // Stores the owner; creates no thread. The owner must outlive the object. Construct, start,
  // stop and destroy on the user-interface thread (the thread of the QCoreApplication).
  explicit LUsb(LUsbOwner* owner);
  // Stops and joins a running writer thread.
  virtual ~LUsb();
  LUsb(const LUsb&) = delete;
  LUsb& operator=(const LUsb&) = delete;

  // Starts the writer thread. False when already running (nothing changes) or when the thread
  // cannot be created.
  virtual bool Start();
  // Asks the writer thread to end, releases it from a delivery it waits in, and joins it. Safe
  // from inside a delivery or a nested event loop. A thread that has not ended after 5000 ms is
  // reported with notification 5 and still joined: the object never outlives its thread.
  virtual void Stop();
  // Puts a packet in the send mailbox and wakes the writer thread. The mailbox keeps every packet
  // handed over until the writer thread has written it, in the order handed over: none is ever
  // overwritten. Nothing happens unless running, nor for a packet longer than 1024 bytes
  // (refused whole) or a null pointer with a length.
  virtual void SendBytes(const std::uint8_t* data, std::int32_t length);
  virtual void SendPacket(const BSTM& packet);
  // Hands received bytes to the writer thread. Each call is queued as one chunk, so bytes still
  // being processed are never overwritten. Ignored unless running, and for more than 1024 bytes.
  virtual void Receive(const std::uint8_t* data, std::int32_t length);
  // Writer thread, lock held: one received byte. This class posts it to the owner (OnUsbByte).
  virtual void OnByte(std::uint8_t byte);
  // Posts a notification to the owner. It reaches the owner only if this object still exists
  // when the user-interface thread runs it.
  virtual void Notify(std::int32_t code, std::int32_t value);
  // Time-out of each wait of the writer thread, from its next wait on. Values below 1 ms are
  // taken as 1 ms, so the thread never spins.
  virtual void SetWaitTimeout(std::int32_t milliseconds);

  bool Running() const { return running.load(); }
  std::int32_t WaitTimeout() const { return waitTimeout.load(); }

  // One quiet wait time-out of the writer thread: advances the counters (`count` of `limit`
  // quiet time-outs, then `rounds` beyond it) and returns true when the idle notification is
  // due. `lastByte5` is byte 5 of the last packet written.
  static bool IdleTimeout(std::int8_t& count, std::int32_t& rounds, std::int32_t limit,
                          std::uint8_t lastByte5);

 protected:
  // Writer thread: hands `packet` (copied) to the owner's OnUsbPacket on the user-interface
  // thread and waits until it has returned. False when the object was stopped first; the owner
  // is then not called (or, if already running, goes on without a waiter).
  bool DeliverToOwner(const BSTM& packet, std::uint32_t elapsedMs);
  // User-interface thread: hands `packet` to the owner's OnUsbPacket right here, as
  // DeliverToOwner's call does on that thread (OnDelivered after it). False when the owner
  // stopped or destroyed this object meanwhile (or it was stopped before): then nothing of it
  // may be touched any more, and nothing more is delivered or written.
  bool DeliverHere(const BSTM& packet, std::uint32_t elapsedMs);
  // User-interface thread, inside the call of DeliverToOwner, once the owner's OnUsbPacket has
  // returned and only while this object still exists (it may have been stopped).
  virtual void OnDelivered() {}
  // Writer thread, after each wake-up of its loop (received bytes handled, a packet written, or
  // a quiet wait time-out), unless a stop was requested.
  virtual void AfterWake() {}
  // Posts `call` to the user-interface thread; it runs only while this object still exists.
  void PostWhileAlive(std::function<void(LUsb&)> call);
  // For destructors of derived classes, before their own members go: stops and joins the thread
  // and keeps every call still posted from reaching this object or the owner.
  void Shutdown();

  // ---- fields of the transport ----
  platform::Lock lock;          // writer thread only: around byte handling and report writing
  std::int8_t idleCount = 0;    // writer thread: quiet time-outs since the last write
  LUsbOwner* const owner;
  std::thread thread;
  std::atomic<bool> running{false};  // from a successful Start until the thread leaves its loop
  platform::Event stopEvent;
  platform::Event sendEvent;
  platform::Event receiveEvent;
  // Send mailbox (guarded by sendGuard): the packets to write next, oldest first.
  std::deque<BSTM> sendMailbox;
  // The chunk of received bytes the writer thread is running through (writer thread only).
  std::array<std::uint8_t, kMailboxSize> receiveBuffer{};
  std::int32_t receiveLength = 0;
  std::atomic<std::int32_t> waitTimeout{kDefaultWaitTimeoutMs};
  std::int32_t idleLimit = kDefaultIdleLimit;
  // How long Stop waits before it reports notification 5 (and goes on waiting).
  std::int32_t stopWaitMs = kStopWaitMs;

 private:
  // What calls posted to the user-interface thread may touch: cleared (on that thread) when the
  // object is destroyed.
  struct Life {
    LUsb* self = nullptr;
    LUsbOwner* owner = nullptr;
  };

  void Run();
  void StopThread();
  void WriteNext();
  void RunReceived();

  std::mutex sendGuard;
  std::vector<BSTM> spareSends;  // emptied packet buffers kept for reuse (guarded by sendGuard)
  // The last packet written (writer thread): its bytes 3 and 5 feed the notifications; bytes
  // beyond its length keep what earlier, longer packets left, as in a reused mailbox.
  std::array<std::uint8_t, kMailboxSize> writeBuffer{};

  std::mutex receiveGuard;
  std::deque<BSTM> receiveQueue;  // chunks not yet taken by the writer thread
  std::vector<BSTM> spareChunks;  // emptied chunk buffers kept for reuse

  platform::Event finishedEvent;  // set by the thread as it ends
  std::atomic<bool> stopRequested{false};
  platform::UiPoster poster;
  std::shared_ptr<platform::UiCallGate> gate;  // one per run; closed by Stop
  std::shared_ptr<Life> life;
};

}  // namespace varnel::usb
