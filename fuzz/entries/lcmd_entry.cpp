// Fuzz entry of the packet parser: any received vector into LCmd, every accessor, and the
// range-tested payload access (out of range is an expected answer, not a finding). The same
// bytes then go through the encoder as a payload and back through the parser.
#include <algorithm>
#include <limits>
#include <stdexcept>

#include "fuzz/entries/check.h"
#include "fuzz/entries/fuzz_entries.h"
#include "protocol/commands.h"
#include "protocol/lcmd.h"

namespace varnel::fuzz {

namespace {

// Up to `count` bytes of `bytes` from `first`, fewer where the vector ends.
BSTM Slice(const BSTM& bytes, std::size_t first, std::size_t count) {
  if (first >= bytes.size()) return {};
  const std::size_t n = std::min(count, bytes.size() - first);
  const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(first);
  return BSTM(begin, begin + static_cast<std::ptrdiff_t>(n));
}

bool ThrowsOutOfRange(const LCmd& packet, std::size_t index) {
  try {
    (void)packet.PayloadAt(index);
  } catch (const std::out_of_range&) {
    return true;
  }
  return false;
}

// Every payload byte reads back through the range-tested access, and the first index past the
// end (and the largest index) is refused.
void CheckPayloadAccess(const LCmd& packet) {
  const BSTM& payload = packet.Payload();
  for (std::size_t i = 0; i < payload.size(); ++i) {
    VARNEL_FUZZ_CHECK(packet.PayloadAt(i) == payload[i]);
  }
  VARNEL_FUZZ_CHECK(ThrowsOutOfRange(packet, payload.size()));
  VARNEL_FUZZ_CHECK(ThrowsOutOfRange(packet, std::numeric_limits<std::size_t>::max()));
}

// What the parser must make of the vector: a frame takes address, command and the payload its
// length byte announces, cut at the vector's end; anything else is a raw reply.
void CheckParsed(const BSTM& received, const LCmd& packet) {
  const std::size_t size = received.size();
  const bool frame = size >= 5 && received[0] == 0x10 && received[1] == 0x02 &&
                     received[size - 3] == 0x10 && received[size - 2] == 0x03;
  VARNEL_FUZZ_CHECK(IsFrame(received) == frame);
  const BSTM& payload = packet.Payload();
  if (frame) {
    VARNEL_FUZZ_CHECK(packet.Address() == received[2]);
    VARNEL_FUZZ_CHECK(packet.Command() == (size > 5 ? received[5] : 0));
    VARNEL_FUZZ_CHECK(packet.Value() == 0);
    // Length byte L announces L - 1 payload bytes from byte 6; L = 0 announces none.
    const std::size_t announced = received[4] >= 1 ? received[4] - 1u : 0u;
    VARNEL_FUZZ_CHECK(payload == Slice(received, 6, announced));
  } else {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(size, 4); ++i) {
      value |= static_cast<std::uint32_t>(received[i]) << (8 * i);
    }
    VARNEL_FUZZ_CHECK(packet.Address() == 0);
    VARNEL_FUZZ_CHECK(packet.Command() == 0);
    VARNEL_FUZZ_CHECK(packet.Value() == value);
    VARNEL_FUZZ_CHECK(payload == Slice(received, 4, kRawReplySize - 4));
  }
}

// The input as the payload of an outgoing packet: the raw form is the bytes themselves; the
// framed form (up to 254 bytes) has its length and check byte right and parses back to the
// same command and payload; forms other than 0 and 1 give nothing.
void CheckEncodeRoundTrip(const BSTM& bytes) {
  const CM_MCS_PROGRAM_DATA packet(bytes.data(), bytes.size());
  VARNEL_FUZZ_CHECK(packet.Payload() == bytes);
  VARNEL_FUZZ_CHECK(EncodePacket(packet, kFormRaw) == bytes);
  const std::uint8_t otherForm = bytes.empty() ? 2 : std::max<std::uint8_t>(bytes[0], 2);
  VARNEL_FUZZ_CHECK(EncodePacket(packet, static_cast<PacketForm>(otherForm)).empty());

  const BSTM frame = EncodePacket(packet, kFormFramed);
  if (bytes.size() > kMaxFramedPayload) {
    VARNEL_FUZZ_CHECK(frame.empty());
    return;
  }
  VARNEL_FUZZ_CHECK(frame.size() == bytes.size() + 9);
  VARNEL_FUZZ_CHECK(frame[4] == bytes.size() + 1);
  std::uint8_t check = 0;
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) check = static_cast<std::uint8_t>(check ^ frame[i]);
  VARNEL_FUZZ_CHECK(frame.back() == check);
  const LCmd parsed(frame);
  VARNEL_FUZZ_CHECK(parsed.Address() == 0);
  VARNEL_FUZZ_CHECK(parsed.Command() == packet.Command());
  VARNEL_FUZZ_CHECK(parsed.Value() == 0);
  VARNEL_FUZZ_CHECK(parsed.Payload() == bytes);
}

}  // namespace

int FuzzLCmd(const std::uint8_t* data, std::size_t size) {
  const BSTM received(data, data + size);
  const LCmd packet(received);
  CheckParsed(received, packet);
  CheckPayloadAccess(packet);

  // Copies keep what they copied.
  const LCmd copy = packet;
  VARNEL_FUZZ_CHECK(copy.Payload() == packet.Payload() && copy.Value() == packet.Value() &&
                    copy.Command() == packet.Command() && copy.Address() == packet.Address());

  CheckEncodeRoundTrip(received);
  return 0;
}

}  // namespace varnel::fuzz
