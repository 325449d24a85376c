// The faults the simulated device can be told to commit, parsed from "NAME" or "NAME:ARG".
// Counting faults name the request they hit (the K-th since the device last appeared on the bus)
// and fire once; standing faults (slow, garbage, bad-selector) hold for the device's lifetime.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sim_device.h"

namespace varnel::sim {

enum class FaultKind {
  StepChecksum,     // K-th updater step request (0x80 to 0x85): reply with a wrong checksum
  DataChecksum,     // K-th program packet: reply with a wrong checksum
  NoReplyRun,       // K-th framed command: processed, not answered
  NoReplyIsp,       // K-th updater request: processed, not answered
  NoReplyClose,     // the first 0x12 after a DSP chunk (the closing exchange): not answered
  CloseReplyCode,   // the first 0x12 after a DSP chunk: answered with code C instead of 0x12
  DoubleReply,      // K-th framed command: answered twice
  LeaveRun,         // K-th framed command: leave the bus instead of processing it
  LeaveIsp,         // K-th updater request: leave the bus
  LeaveDsp,         // K-th DSP chunk: leave the bus
  NoReturn,         // next reset: leave and stay away
  UpdaterStays,     // next reset of the updater (0x86): ignored, the updater stays on the bus
  Slow,             // updater needs MS per request, repeating its previous reply meanwhile
  LongFrame,        // reply to the K-th framed command with a length byte above 56
  BadRecordNumber,  // reply to the request for record N names record 200
  BadSelector,      // record 0 as served carries selector S (32 to 255)
  ShortRecord,      // reply to the request for record N carries half the record
  Garbage,          // an unsolicited report of random bytes every MS
  ReadError,        // host reads fail once (EIO) when the K-th report arrives
  WriteFail,        // host writes fail once K reports have arrived (0: from the start)
};

class FaultSet {
 public:
  static std::span<const FaultInfo> List();

  // Parses and arms one fault. False with *error (if given) set when it cannot.
  bool Add(std::string_view text, std::string* error);
  // A counting fault of `kind` armed for `n`: true once, then it is spent.
  bool Fire(FaultKind kind, std::uint64_t n);
  // A counting fault of `kind` armed for `n` or less: true once, then it is spent.
  bool FireReached(FaultKind kind, std::uint64_t n);
  // A fault without argument (no-return): true once.
  bool FireOnce(FaultKind kind);
  // The argument of a standing fault, the latest one added; empty when not armed.
  std::optional<std::uint32_t> Standing(FaultKind kind) const;
  // Disarms every fault, spent or not.
  void Clear() { armed_.clear(); }

 private:
  struct Armed {
    FaultKind kind;
    std::uint32_t arg;
    bool spent;
  };
  std::vector<Armed> armed_;
};

}  // namespace varnel::sim
