// The command classes the tool sends to the device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/lcmd.h"

namespace varnel {

class CM_MCS_CMD : public LCmd {
 public:
  CM_MCS_CMD(std::uint8_t address, std::uint8_t code);
  CM_MCS_CMD(std::uint8_t address, std::uint8_t code, std::uint8_t b0);
  CM_MCS_CMD(std::uint8_t address, std::uint8_t code, std::uint8_t b0, std::uint8_t b1,
             std::uint8_t b2, std::uint8_t b3);
  ~CM_MCS_CMD() override;
};

// Tells the running firmware to reset into its updater (code 8); address 1.
class CM_MCS_IAP_RESET : public LCmd {
 public:
  explicit CM_MCS_IAP_RESET(std::uint8_t code);
  ~CM_MCS_IAP_RESET() override;
};

// One scrambled 32-byte DSP chunk (code 0x53, address 1). Payload: the chunk index k high byte
// first, then image[32k .. 32k+31], each group of four XOR-ed with the key's bytes least
// significant first. The caller guarantees those bytes exist; as a second line of defence a
// negative k, a null image or a chunk reaching past imageSize throws std::out_of_range before
// any image byte is read.
class CM_MCS_DSP_BYTE_PROG : public LCmd {
 public:
  CM_MCS_DSP_BYTE_PROG(std::int32_t chunkIndex, const std::uint8_t* image, std::size_t imageSize,
                       std::uint32_t key);
  ~CM_MCS_DSP_BYTE_PROG() override;
};

// A whole updater packet carried as payload, sent in raw form (address 0, code 0). The payload
// is the first `count` bytes of `bytes`; a null pointer gives an empty payload.
class CM_MCS_PROGRAM_DATA : public LCmd {
 public:
  CM_MCS_PROGRAM_DATA(const std::uint8_t* bytes, std::size_t count);
  ~CM_MCS_PROGRAM_DATA() override;
};

}  // namespace varnel
