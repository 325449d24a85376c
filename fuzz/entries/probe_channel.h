// The channel's packet assembly with its state in view, for the fuzz entries. The channel is
// never started and nothing was ever sent, so its delivery step returns at once (no thread, no
// event loop): a packet shows as the partial packet that the byte completing it emptied.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/lcmd.h"
#include "usb/lusb_proc.h"
#include "usb/usb_owner.h"

namespace varnel::fuzz {

class SilentOwner : public usb::LUsbOwner {
 public:
  void WriteReport(const std::uint8_t*, std::int32_t) override {}
  void OnUsbPacket(const BSTM&, std::uint32_t) override { ++calls; }
  void OnUsbNotify(std::int32_t, std::int32_t) override {}
  int calls = 0;
};

class ProbeChannel : public usb::LUsbProc {
 public:
  using LUsbProc::LUsbProc;

  void SetMode(std::uint8_t mode) { rxMode.store(static_cast<PacketForm>(mode)); }
  const BSTM& Partial() const { return rxPacket; }
  // Hands one byte to the assembly; returns the packet it completed, if any.
  std::optional<BSTM> Feed(std::uint8_t byte) {
    // A byte in a new mode starts a new packet.
    if (rxMode.load() == lastMode_) {
      base_.assign(rxPacket.begin(), rxPacket.end());
    } else {
      base_.clear();
    }
    lastMode_ = rxMode.load();
    OnByte(byte);
    if (!rxPacket.empty() || base_.empty()) return std::nullopt;
    BSTM packet = base_;
    packet.push_back(byte);
    return packet;
  }
  // The partial packet the last byte went onto.
  const BSTM& FedOnto() const { return base_; }

 private:
  PacketForm lastMode_ = kFormRaw;  // the channel starts in raw mode
  BSTM base_;
};

}  // namespace varnel::fuzz
