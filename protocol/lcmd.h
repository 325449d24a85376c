// Command packets of the Varnel device: the byte vector type, the packet class, its two
// encodings (framed for the running firmware, raw for the updater) and the parser of replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnel {

// The byte vector in which packets are encoded, queued, written and delivered.
using BSTM = std::vector<std::uint8_t>;

// Frame layout constants.
inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::size_t kFrameLengthByte = 4;  // index of the length byte in a frame
inline constexpr std::size_t kFrameOverhead = 8;    // a frame is its length byte + 8 bytes long
inline constexpr std::size_t kRawReplySize = 64;

// True when `bytes` (any length, also 0) has the shape of a frame: 10 02 at the start and
// 10 03 as its third-last and second-last bytes; bytes 2 and 3 and the last byte take no part.
// Fewer than 5 bytes are never a frame (with 4 or fewer the two pairs would have to overlap).
// Reads nothing outside the given range. This is the one shape test: the parser below and the
// channel's choice of receive mode both use it.
bool IsFrame(const std::uint8_t* bytes, std::size_t size);
inline bool IsFrame(const BSTM& bytes) { return IsFrame(bytes.data(), bytes.size()); }

class LCmd {
 public:
  LCmd();
  LCmd(std::uint8_t address, std::uint8_t command);
  // Parses a received vector: a framed reply or a 64-byte raw reply. Never reads outside it.
  //
  // Frame (IsFrame true): address = byte 2, command = byte 5, value = 0, and with L = byte 4
  // the payload is bytes 6 .. L + 4 (L - 1 bytes). Byte 3 and the check byte are not read, and
  // L is not compared with the size, so a 64-byte raw reply that happens to look like a frame
  // is parsed as a frame. Malformed frames take only the bytes that exist:
  //   - L = 0: empty payload (no wrap-around to 255 bytes).
  //   - L larger than the vector: the payload runs from byte 6 to the vector's last byte
  //     (so it may include the trailing 10 03 and check byte); never beyond it.
  //   - 5 to 8 bytes (shorter than the smallest whole frame): command = 0 when byte 5 is
  //     missing, payload empty when byte 6 is missing; address and L are always present.
  //
  // Raw reply (anything else): address = 0, command = 0, value = bytes 0..3 little-endian,
  // payload = bytes 4..63. Malformed raw replies take only the bytes that exist:
  //   - fewer than 64 bytes: payload = bytes 4 .. size - 1 (empty when size <= 4);
  //   - fewer than 4 bytes (also 0): the missing value bytes count as 0, e.g. 34 12 -> 0x1234;
  //   - more than 64 bytes: bytes beyond 63 are ignored.
  explicit LCmd(const BSTM& received);
  virtual ~LCmd();

  LCmd(const LCmd&) = default;
  LCmd& operator=(const LCmd&) = default;

  std::uint8_t Address() const { return address; }
  std::uint8_t Command() const { return command; }
  std::uint32_t Value() const { return value; }
  const BSTM& Payload() const { return payload; }
  // Range-tested payload access: throws std::out_of_range at or beyond the payload's size.
  std::uint8_t PayloadAt(std::size_t index) const;

 protected:
  std::uint8_t address = 0;
  std::uint8_t command = 0;
  std::uint32_t value = 0;
  BSTM payload;
};

// The two forms of a packet on the wire: raw, the payload bytes of an updater packet, and
// framed, a command or reply of the running firmware. One byte wide; its values are the
// selector that EncodePacket takes and the receive mode of the command channel.
enum PacketForm : std::uint8_t {
  kFormRaw = 0,
  kFormFramed = 1,
};

// kFormRaw: a copy of the payload bytes (address and command are not sent).
// kFormFramed: 10 02 00 address length command payload 10 03 check, where length = payload size
// + 1 and check = XOR of every byte before it; payload bytes such as 10 are sent unchanged.
// Any other value of the byte: empty vector.
// A framed packet carries at most kMaxFramedPayload bytes so that its length byte is exact; a
// larger payload gives an empty vector rather than a frame whose length byte lies.
BSTM EncodePacket(const LCmd& packet, PacketForm form);

inline constexpr std::size_t kMaxFramedPayload = 254;

}  // namespace varnel
