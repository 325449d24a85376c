// The HID output report that carries one packet: report id 0, then the packet, cut or
// zero-filled so that the report has exactly the device's output report length.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/lcmd.h"

namespace varnel::usb {

// Exactly `reportLength` bytes (report id included): byte 0 is 0, bytes 1.. hold the first
// reportLength - 1 packet bytes, the rest are 0. Safe for any lengths; a null packet counts as
// empty. Packet bytes that do not fit are not sent.
BSTM BuildOutputReport(const std::uint8_t* packet, std::size_t packetLength,
                       std::size_t reportLength);
inline BSTM BuildOutputReport(const BSTM& packet, std::size_t reportLength) {
  return BuildOutputReport(packet.data(), packet.size(), reportLength);
}

}  // namespace varnel::usb
