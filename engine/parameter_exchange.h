// The parameter exchange with the running firmware that yields the scramble key of the DSP
// download, without I/O: no Qt, no timers, no threads. Records 0 to 10 are asked for one at a
// time, in order, each once; each is stored where its number says, and once all eleven are in,
// the key is folded from the 8 table bytes that record 0 selects.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/device.h"
#include "protocol/lcmd.h"

namespace varnel::engine {

// What a reply does to the exchange.
struct ExchangeResult {
  enum class Kind {
    Ignored,  // a copy of a record taken already, or a record not asked for: nothing changes,
              // nothing is sent, the wait for the record asked for goes on
    Next,     // the record was taken: `requests` go out now (framed), in order
    Failed,   // the reply is refused and the exchange ends (its error: "Parameter Data Error !!")
    Done,     // all eleven records are in: `key` is the scramble key
  };
  Kind kind = Kind::Ignored;
  std::vector<BSTM> requests;  // encoded framed commands
  std::uint32_t key = 0;       // Kind::Done
};

class ParameterExchange {
 public:
  // Starts an exchange: nothing of an earlier one stays in the table. Returns the framed
  // requests that open it, in order: the open action (code 0x10) and the request for record 0.
  std::vector<BSTM> Begin();

  // A reply of the firmware with the parameter code (0xA8). A reply that names a record outside
  // the table, or is too short for its record, is refused; so is a table whose selector (byte 0
  // of record 0) would pick a row beyond the table, once all records are in. After the first
  // record the firmware is also sent code 0x1A with 01 00 01 00, before the request for record 1.
  ExchangeResult OnReply(const LCmd& reply);

  // Records taken in this exchange (0 to 11).
  int RecordsTaken() const;
  // Whether an exchange is under way (begun, not yet done or failed).
  bool Running() const;

  // The table as the records filled it (tests, and the key derivation).
  const std::array<std::uint8_t, device::kParameterTableBytes>& Table() const;

  // The key of `table`: the 8 bytes from 5 + 16 * table[0], each XOR-ed with table[2], folded
  // to four (byte j XOR byte j + 4, least significant first). False when table[0] picks a row
  // beyond the table.
  static bool DeriveKey(const std::array<std::uint8_t, device::kParameterTableBytes>& table,
                        std::uint32_t* key);

 private:
  std::array<std::uint8_t, device::kParameterTableBytes> table_{};
  std::bitset<11> arrived_;  // which records (0 to 10) this exchange has taken
  int round_ = 0;            // records taken; the number of the one asked for last
  bool running_ = false;
};

}  // namespace varnel::engine
