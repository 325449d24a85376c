// What the repository's synthetic test payloads are made of: a marker text and a xorshift32
// stream from a fixed seed for each image. The generator (scripts/gen-payloads.cpp) writes them
// from this; the build's payload check (embed_tables.cpp) recognises them by it.
#pragma once

#include <cstdint>

namespace varnel::test_payloads {

inline constexpr const char* kMarker =
    "varnel-update synthetic test payload - NOT device firmware - do not flash";
inline constexpr std::uint32_t kMcuSeed = 0x56524E4C;  // "VRNL"
inline constexpr std::uint32_t kDspSeed = 0x44535031;  // "DSP1"

class XorShift32 {
 public:
  explicit XorShift32(std::uint32_t seed) : state_(seed) {}
  std::uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  std::uint32_t state_;
};

}  // namespace varnel::test_payloads
