/*
 * Converts between packets and bytes in both directions. IsFrame decides which of two layouts the
 * parsing constructor applies, and EncodePacket builds the same framed layout or copies the
 * payload out raw. Parsing reports no errors and does not verify the check byte, while
 * EncodePacket signals refusal with an empty vector, which an empty raw payload also produces.
 */
#include "protocol/lcmd.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace varnel {

namespace {

// Offsets inside a frame.
constexpr std::size_t kFrameAddress = 2;
constexpr std::size_t kFrameCommand = 5;
constexpr std::size_t kFramePayload = 6;
// Offsets inside a raw reply.
constexpr std::size_t kRawValueSize = 4;

}  // namespace

bool IsFrame(const std::uint8_t* bytes, std::size_t size) {
  if (bytes == nullptr || size < 5) {
    return false;
  }
  // The minimum of 5 keeps size - 3 from wrapping below zero.
  return bytes[0] == kDle && bytes[1] == kStx && bytes[size - 3] == kDle &&
         bytes[size - 2] == kEtx;
}

LCmd::LCmd() = default;

LCmd::LCmd(std::uint8_t addressIn, std::uint8_t commandIn)
    : address(addressIn), command(commandIn) {}

LCmd::LCmd(const BSTM& received) {
  const std::size_t size = received.size();
  if (IsFrame(received)) {
    // IsFrame guarantees at least 5 bytes: address and length exist.
    address = received[kFrameAddress];
    command = size > kFrameCommand ? received[kFrameCommand] : std::uint8_t{0};
    const std::size_t length = received[kFrameLengthByte];
    // The length counts the command byte too, so 1 means no payload. Length 3 gives last = 7,
    // hence bytes 6 and 7. Both tests together keep last at 6 or more, so the range cannot run
    // backwards.
    if (length >= 2 && size > kFramePayload) {
      // Payload is bytes 6 .. length + 4, cut at the vector's end.
      const std::size_t last = std::min(length + 4, size - 1);
      payload.assign(received.begin() + static_cast<std::ptrdiff_t>(kFramePayload),
                     received.begin() + static_cast<std::ptrdiff_t>(last + 1));
    }
    return;
  }
  const std::size_t valueBytes = std::min(size, kRawValueSize);
  for (std::size_t i = 0; i < valueBytes; ++i) {
    // Widening before the shift keeps a high byte of 0x80 or more out of a signed int's sign bit.
    value |= static_cast<std::uint32_t>(received[i]) << (8 * i);
  }
  // Without this test a shorter reply would start the copy past its end.
  if (size > kRawValueSize) {
    const std::size_t end = std::min(size, kRawReplySize);
    payload.assign(received.begin() + static_cast<std::ptrdiff_t>(kRawValueSize),
                   received.begin() + static_cast<std::ptrdiff_t>(end));
  }
}

LCmd::~LCmd() = default;

std::uint8_t LCmd::PayloadAt(std::size_t index) const {
  if (index >= payload.size()) {
    throw std::out_of_range("payload index " + std::to_string(index) + " beyond size " +
                            std::to_string(payload.size()));
  }
  return payload[index];
}

BSTM EncodePacket(const LCmd& packet, PacketForm form) {
  const BSTM& payload = packet.Payload();
  if (form == kFormRaw) {
    return payload;
  }
  // At the limit, 254 + 1 = 255 still fits the length byte.
  if (form != kFormFramed || payload.size() > kMaxFramedPayload) {
    return {};
  }
  BSTM out;
  out.reserve(payload.size() + 9);
  std::uint8_t check = 0;
  auto put = [&out, &check](std::uint8_t b) {
    out.push_back(b);
    check = static_cast<std::uint8_t>(check ^ b);
  };
  put(kDle);
  put(kStx);
  put(0x00);
  put(packet.Address());
  put(static_cast<std::uint8_t>(payload.size() + 1));
  put(packet.Command());
  for (std::uint8_t b : payload) {
    put(b);
  }
  put(kDle);
  put(kEtx);
  // Appended directly, as the check covers only the bytes before it. Address 1, command 8 and no
  // payload give 10 02 00 01 01 08 10 03, then check 09.
  out.push_back(check);
  return out;
}

}  // namespace varnel
