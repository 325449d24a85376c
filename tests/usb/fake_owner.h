// Test doubles of the transport's owner, and helpers that feed and settle a channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QMetaObject>

#include "protocol/lcmd.h"
#include "tests/common/event_loop.h"
#include "usb/lusb_proc.h"
#include "usb/usb_owner.h"

namespace varnel::testing {

// Which channel the simulated device answers to; user-interface thread only. Shared with the
// replies posted by the writer thread, so a reply arriving after a test cleared it is dropped.
struct Link {
  usb::LUsbProc* channel = nullptr;
};

struct Note {
  std::int32_t code;
  std::int32_t value;
  bool operator==(const Note&) const = default;
};

class FakeOwner : public usb::LUsbOwner {
 public:
  // Writer thread. Records the packet and when it came; when `reply` is set, the device answers
  // at once: the reply reaches the linked channel's Receive on the user-interface thread, as a
  // report would.
  void WriteReport(const std::uint8_t* data, std::int32_t length) override {
    const auto now = std::chrono::steady_clock::now();
    BSTM packet(data, data + length);
    std::function<std::vector<BSTM>(const BSTM&)> answer;
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      writes_.push_back(packet);
      writeTimes_.push_back(now);
      answer = reply;
      hook = onWrite;
    }
    if (hook) hook();
    if (answer) {
      std::vector<BSTM> chunks = answer(packet);
      QMetaObject::invokeMethod(
          QCoreApplication::instance(),
          [target = link, chunks = std::move(chunks)] {
            for (const BSTM& chunk : chunks) {
              if (target->channel != nullptr) {
                target->channel->Receive(chunk.data(), static_cast<std::int32_t>(chunk.size()));
              }
            }
          },
          Qt::QueuedConnection);
    }
  }
  void OnUsbPacket(const BSTM& packet, std::uint32_t elapsedMs) override {
    packets.push_back(packet);
    elapsed.push_back(elapsedMs);
    if (onPacket) onPacket(packet);
  }
  void OnUsbNotify(std::int32_t code, std::int32_t value) override {
    notes.push_back({code, value});
  }

  std::vector<BSTM> Writes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return writes_;
  }
  // When each write reached the owner, in the order of Writes().
  std::vector<std::chrono::steady_clock::time_point> WriteTimes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return writeTimes_;
  }
  std::size_t WriteCount() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return writes_.size();
  }
  bool Wrote(const BSTM& packet) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const BSTM& w : writes_) {
      if (w == packet) return true;
    }
    return false;
  }
  // Set these before the channel starts (read under the owner's mutex by the writer thread).
  void SetReply(std::function<std::vector<BSTM>(const BSTM&)> answer) {
    std::lock_guard<std::mutex> guard(mutex_);
    reply = std::move(answer);
  }
  void SetOnWrite(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(mutex_);
    onWrite = std::move(hook);
  }

  // The notifications with `code` received so far (user-interface thread).
  std::vector<Note> NotesOf(std::int32_t code) const {
    std::vector<Note> out;
    for (const Note& n : notes) {
      if (n.code == code) out.push_back(n);
    }
    return out;
  }

  std::shared_ptr<Link> link = std::make_shared<Link>();
  // User-interface thread.
  std::vector<BSTM> packets;
  std::vector<std::uint32_t> elapsed;
  std::vector<Note> notes;
  std::function<void(const BSTM&)> onPacket;

 private:
  mutable std::mutex mutex_;
  std::vector<BSTM> writes_;
  std::vector<std::chrono::steady_clock::time_point> writeTimes_;
  std::function<std::vector<BSTM>(const BSTM&)> reply;
  std::function<void()> onWrite;
};

inline void Feed(usb::LUsb& channel, const BSTM& chunk) {
  channel.Receive(chunk.data(), static_cast<std::int32_t>(chunk.size()));
}

// Waits until the writer thread has run through every chunk received so far and every delivery
// they caused: it handles received bytes before a packet to write, so once a marker packet
// handed over after them has been written, they are done. Only while no request is queued (the
// marker shares the send mailbox with the channel's own hand-overs).
inline bool Settle(usb::LUsb& channel, const FakeOwner& owner) {
  static std::uint8_t serial = 0;
  const BSTM marker{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, ++serial};
  channel.SendPacket(marker);
  return RunUntil([&] { return owner.Wrote(marker); });
}

// A framed packet as the tool sends it (address, command, payload), via the protocol encoder.
inline BSTM Request(std::uint8_t address, std::uint8_t command, BSTM payload = {}) {
  struct Cmd : LCmd {
    Cmd(std::uint8_t a, std::uint8_t c, BSTM p) : LCmd(a, c) { payload = std::move(p); }
  };
  return EncodePacket(Cmd(address, command, std::move(payload)), kFormFramed);
}

// A framed reply of the running firmware (10 02 01 00 length command payload 10 03 check).
inline BSTM Reply(std::uint8_t command, const BSTM& payload = {}) {
  BSTM frame;
  frame.reserve(payload.size() + 9);
  for (std::uint8_t b : {std::uint8_t{0x10}, std::uint8_t{0x02}, std::uint8_t{0x01},
                         std::uint8_t{0x00}, static_cast<std::uint8_t>(payload.size() + 1),
                         command}) {
    frame.push_back(b);
  }
  for (std::uint8_t b : payload) frame.push_back(b);
  frame.push_back(0x10);
  frame.push_back(0x03);
  std::uint8_t check = 0;
  for (std::uint8_t b : frame) check ^= b;
  frame.push_back(check);
  return frame;
}

}  // namespace varnel::testing
