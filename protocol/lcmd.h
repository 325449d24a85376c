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
inline constexpr std::size_t kRawReplySize = 64;

// True when `bytes` (any length, also 0) has the shape of a frame: 10 02 at the start and
// 10 03 as its third-last and second-last bytes. Reads nothing outside the given range.
bool IsFrame(const std::uint8_t* bytes, std::size_t size);
inline bool IsFrame(const BSTM& bytes) { return IsFrame(bytes.data(), bytes.size()); }

class LCmd {
 public:
  LCmd();
  LCmd(std::uint8_t address, std::uint8_t command);
  // Parses a received vector (framed reply or 64-byte raw reply). Never reads outside it.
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

// form 0: raw (the payload bytes), 1: framed, any other: empty vector.
BSTM EncodePacket(const LCmd& packet, std::uint8_t form);

inline constexpr std::uint8_t kFormRaw = 0;
inline constexpr std::uint8_t kFormFramed = 1;

}  // namespace varnel
