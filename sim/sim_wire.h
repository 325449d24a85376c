// The wire formats as the simulated device reads and writes them: the framed commands of the
// running firmware, the raw requests of the updater, and little-endian words.
//
// The tool has its own copies of these codes and sizes in protocol/; these are kept apart on
// purpose, so that a fault in the tool cannot hide behind the same fault in its peer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/sim_device.h"

namespace varnel::sim::wire {

using Bytes = std::vector<std::uint8_t>;

// Frames of the running firmware: 10 02 <to> <from> <length> <code> <payload> 10 03 <xor>, where
// the length counts the code and the payload. Commands come to address 01 from 00; replies go
// out with 01 00 in those places.
inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::uint8_t kOwnAddress = 0x01;
inline constexpr std::size_t kFrameOverhead = 8;
inline constexpr std::size_t kMaxLengthByte = kReportBytes - kFrameOverhead;  // 56: one report
inline constexpr std::size_t kReportWithId = kReportBytes + 1;
inline constexpr std::uint8_t kLongLengthByte = 60;

// Commands of the running firmware.
inline constexpr std::uint8_t kCmdHello = 0x10;
inline constexpr std::uint8_t kCmdKeepAlive = 0x12;
inline constexpr std::uint8_t kCmdSecurityMode = 0x1A;
inline constexpr std::uint8_t kCmdParameter = 0xA8;
inline constexpr std::uint8_t kCmdDspChunk = 0x53;
inline constexpr std::uint8_t kCmdDspStart = 0x04;
inline constexpr std::uint8_t kCmdResetToUpdater = 0x08;

// Requests of the updater.
inline constexpr std::uint8_t kIspConnect = 0x80;
inline constexpr std::uint8_t kIspSync = 0x81;
inline constexpr std::uint8_t kIspVersion = 0x82;
inline constexpr std::uint8_t kIspDeviceId = 0x83;
inline constexpr std::uint8_t kIspConfig = 0x84;
inline constexpr std::uint8_t kIspStart = 0x85;
inline constexpr std::uint8_t kIspData = 0x00;
inline constexpr std::uint8_t kIspReset = 0x86;
inline constexpr std::size_t kStartImageBytes = 48;
inline constexpr std::size_t kDataImageBytes = 56;

inline constexpr std::size_t kChunkBytes = 32;
inline constexpr std::size_t kChunkPayload = 2 + kChunkBytes;
inline constexpr std::uint8_t kBadRecordNumber = 200;

std::string Hex(std::uint32_t value, int digits = 2);
std::uint32_t Le32(const std::uint8_t* p);
void PutLe32(std::uint8_t* p, std::uint32_t value);

struct Frame {
  std::uint8_t code = 0;
  Bytes payload;
};

// Checks one command frame at the start of a report's 64 data bytes; empty with *why on fault.
std::optional<Frame> ParseCommandFrame(const std::uint8_t* d, std::string* why);
// A reply frame from address 01 to 00, not padded to a report.
Bytes ReplyFrame(std::uint8_t code, const Bytes& payload);

}  // namespace varnel::sim::wire
