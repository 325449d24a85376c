/*
 * Builds outgoing packets by filling the address, command and payload fields inherited from LCmd.
 * The constructors do all the work, so a finished object can go straight to EncodePacket, which
 * picks the wire form. Nothing is encoded or sent here.
 */
#include "protocol/commands.h"

#include <stdexcept>
#include <string>

#include "protocol/device.h"

namespace varnel {

namespace {

constexpr std::uint8_t kDeviceAddress = 1;
constexpr std::size_t kChunkBytes = 32;

}  // namespace

CM_MCS_CMD::CM_MCS_CMD(std::uint8_t address_, std::uint8_t code) : LCmd(address_, code) {}

CM_MCS_CMD::CM_MCS_CMD(std::uint8_t address_, std::uint8_t code, std::uint8_t b0)
    : LCmd(address_, code) {
  payload = {b0};
}

CM_MCS_CMD::CM_MCS_CMD(std::uint8_t address_, std::uint8_t code, std::uint8_t b0,
                       std::uint8_t b1, std::uint8_t b2, std::uint8_t b3)
    : LCmd(address_, code) {
  payload = {b0, b1, b2, b3};
}

CM_MCS_CMD::~CM_MCS_CMD() { payload.clear(); }

CM_MCS_IAP_RESET::CM_MCS_IAP_RESET(std::uint8_t code) : LCmd(kDeviceAddress, code) {}

CM_MCS_IAP_RESET::~CM_MCS_IAP_RESET() { payload.clear(); }

CM_MCS_DSP_BYTE_PROG::CM_MCS_DSP_BYTE_PROG(std::int32_t chunkIndex, const std::uint8_t* image,
                                           std::size_t imageSize, std::uint32_t key)
    : LCmd(kDeviceAddress, device::kDspChunkCode) {
  // Check the whole chunk lies inside the image before touching it; 64-bit arithmetic so a
  // large index cannot wrap around.
  const std::int64_t start = static_cast<std::int64_t>(chunkIndex) * std::int64_t{kChunkBytes};
  // A null image counts as zero bytes, so even chunk 0 fails the test below.
  const std::size_t available = image == nullptr ? 0 : imageSize;
  // The sign test is needed: index -1 gives start -32, which as unsigned plus 32 wraps to 0 and
  // would pass. A partial last chunk is refused, not padded: 100 bytes allow chunks 0 to 2, since
  // chunk 3 needs 128.
  if (chunkIndex < 0 ||
      static_cast<std::uint64_t>(start) + kChunkBytes > static_cast<std::uint64_t>(available)) {
    throw std::out_of_range("DSP chunk " + std::to_string(chunkIndex) +
                            " lies beyond the image of " + std::to_string(available) + " bytes");
  }
  const std::uint8_t* chunk = image + static_cast<std::size_t>(start);
  payload.reserve(2 + kChunkBytes);
  // Chunk index, high byte first.
  const auto index = static_cast<std::uint32_t>(chunkIndex);
  // Index 300 (0x012C) goes out as 01 2C.
  payload.push_back(static_cast<std::uint8_t>((index >> 8) & 0xFFU));
  payload.push_back(static_cast<std::uint8_t>(index & 0xFFU));
  // Each group of four image bytes is XOR-ed with the key, least significant key byte first.
  for (std::size_t i = 0; i < kChunkBytes; ++i) {
    // Key 0x11223344 gives 44 33 22 11, then 44 again at i = 4.
    const auto keyByte = static_cast<std::uint8_t>((key >> (8 * (i % 4))) & 0xFFU);
    payload.push_back(static_cast<std::uint8_t>(chunk[i] ^ keyByte));
  }
}

CM_MCS_DSP_BYTE_PROG::~CM_MCS_DSP_BYTE_PROG() { payload.clear(); }

// The default base constructor leaves address and command at 0; raw encoding sends neither.
CM_MCS_PROGRAM_DATA::CM_MCS_PROGRAM_DATA(const std::uint8_t* bytes, std::size_t count) {
  if (bytes != nullptr) {
    payload.assign(bytes, bytes + count);
  }
}

CM_MCS_PROGRAM_DATA::~CM_MCS_PROGRAM_DATA() { payload.clear(); }

}  // namespace varnel
