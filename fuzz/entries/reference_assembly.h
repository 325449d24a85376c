// The channel's two framing rules on their own, as the fuzz entries' reference: raw packets of
// 64 bytes; frames that start at 10 02 and end once they hold their length byte + 8 bytes. The
// mode is looked at as each byte arrives: a byte in another mode than the partial packet was
// begun in drops that partial packet first.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/lcmd.h"

namespace varnel::fuzz {

class ReferenceAssembly {
 public:
  static constexpr std::uint8_t kRaw = 0;
  static constexpr std::uint8_t kFramed = 1;

  void SetMode(std::uint8_t newMode) { pendingMode = newMode; }
  // True when the next byte starts over because the mode changed.
  bool Restarts() const { return pendingMode != mode; }
  const BSTM& Partial() const { return partial; }

  // The packet this byte completes, if any.
  std::optional<BSTM> Take(std::uint8_t byte) {
    if (pendingMode != mode) {
      partial.clear();
      mode = pendingMode;
    }
    if (mode == kRaw) {
      partial.push_back(byte);
      return partial.size() == kRawReplySize ? Complete() : std::nullopt;
    }
    if (partial.empty() && byte != 0x10) return std::nullopt;
    if (partial.size() == 1 && byte != 0x02) return std::nullopt;
    partial.push_back(byte);
    if (partial.size() >= 5 && partial.size() == partial[4] + 8u) return Complete();
    return std::nullopt;
  }

 private:
  std::optional<BSTM> Complete() {
    BSTM done;
    done.swap(partial);
    return done;
  }

  std::uint8_t mode = kRaw;
  std::uint8_t pendingMode = kRaw;
  BSTM partial;
};

}  // namespace varnel::fuzz
