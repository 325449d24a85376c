// What the tool knows of the device, one home for each: its USB identities, the command codes
// that more than one part of the tool uses, and the sizes of the updater packet and the
// parameter table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::device {

inline constexpr std::uint16_t kVendorId = 0x0168;
inline constexpr std::uint16_t kRunProductId = 0x0821;     // running firmware
inline constexpr std::uint16_t kUpdaterProductId = 0x0904;  // resident updater

// True for either identity of the device; any other USB device is none of the tool's business.
constexpr bool IsVarnel(std::uint16_t vendorId, std::uint16_t productId) {
  return vendorId == kVendorId && (productId == kRunProductId || productId == kUpdaterProductId);
}

// Framed commands of the running firmware.
inline constexpr std::uint8_t kOpenActionCode = 0x10;  // first of Mcu Prog, Security, Dsp Prog
inline constexpr std::uint8_t kKeepAliveCode = 0x12;  // also the closing exchange of an update
inline constexpr std::uint8_t kParameterCode = 0xA8;  // asks for a parameter record; its reply
inline constexpr std::uint8_t kDspChunkCode = 0x53;   // one DSP chunk; also its acknowledgement
inline constexpr std::uint8_t kFinalCode = 0x04;      // the last command of an update, unanswered

// One request of the updater's sequence as the tool builds it (the first 64 bytes reach the
// device).
inline constexpr std::size_t kIspPacketBytes = 70;
// The parameter records as one table: records 0 to 9 of 50 bytes, record 10 of 16 bytes.
inline constexpr std::size_t kParameterTableBytes = 516;

}  // namespace varnel::device
