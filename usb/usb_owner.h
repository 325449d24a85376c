// What the command channel needs of its owner (the main window). The channel is built and
// tested without any window through this interface.
#pragma once

#include <cstdint>

#include "protocol/lcmd.h"

namespace varnel::usb {

class LUsbOwner {
 public:
  virtual ~LUsbOwner() = default;
  // Writer thread, channel lock held: write one packet as one HID output report (report id 0,
  // then the packet, cut or zero-filled to the device's output report length) and log it.
  // Must not wait for the user-interface thread.
  virtual void WriteReport(const std::uint8_t* data, std::int32_t length) = 0;
  // User-interface thread: one complete packet (64 raw bytes or one whole frame) and the
  // milliseconds from the hand-off of the request in flight until the packet was complete.
  // The bytes are valid only during the call. May stop and destroy the channel.
  virtual void OnUsbPacket(const BSTM& packet, std::uint32_t elapsedMs) = 0;
  // User-interface thread, posted: notifications 0 (idle), 5 (stop timed out), 6 (thread left).
  virtual void OnUsbNotify(std::int32_t code, std::int32_t value) = 0;
  // User-interface thread, posted: one received byte from a transport without packet assembly.
  // The command channel never posts it; the default ignores it.
  virtual void OnUsbByte(std::uint8_t byte) { (void)byte; }
};

}  // namespace varnel::usb
