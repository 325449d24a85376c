// The parameter exchange as a machine: the firmware's parameter replies in, the next framed
// requests (or the refusal, or the key) out.
#include "engine/parameter_exchange.h"

#include "protocol/commands.h"

namespace varnel::engine {

namespace {

constexpr std::size_t kRecordBytes = 50;     // records 0 to 9
constexpr std::size_t kFinalBytes = 16;      // the final record
constexpr std::uint8_t kLastFullRecord = 9;  // 50-byte records fit at 0..9 (offsets up to 499)
constexpr std::uint8_t kFinalRecord = 10;    // a 16-byte record fits at 0..10 (offsets up to 515)
constexpr std::uint8_t kLastSelector = 31;   // 5 + 16 * 31 + 7 = 508, the last row that fits
constexpr std::uint8_t kAddress = 1;

static_assert(kRecordBytes * (kLastFullRecord + 1u) <= device::kParameterTableBytes);
static_assert(kRecordBytes * kFinalRecord + kFinalBytes <= device::kParameterTableBytes);
static_assert(5u + 16u * kLastSelector + 7u < device::kParameterTableBytes);

BSTM Framed(const LCmd& command) { return EncodePacket(command, kFormFramed); }

BSTM AskForRecord(int record) {
  return Framed(
      CM_MCS_CMD(kAddress, device::kParameterCode, static_cast<std::uint8_t>(record & 0xFF)));
}

ExchangeResult Refused() {
  ExchangeResult result;
  result.kind = ExchangeResult::Kind::Failed;
  return result;
}

}  // namespace

std::vector<BSTM> ParameterExchange::Begin() {
  static_assert(decltype(arrived_){}.size() == kFinalRecord + 1u);
  // Nothing of an earlier exchange (or of another device) stays in the table.
  table_.fill(0);
  arrived_.reset();
  round_ = 0;
  running_ = true;
  return {Framed(CM_MCS_CMD(kAddress, device::kOpenActionCode)), AskForRecord(0)};
}

ExchangeResult ParameterExchange::OnReply(const LCmd& reply) {
  if (!running_) {
    return {};  // no exchange awaits a record: a late copy changes nothing
  }
  const BSTM& payload = reply.Payload();
  // A reply that names a record outside the table is refused (nothing stored, no request sent)
  // and the exchange ends there.
  if (payload.empty() || payload[0] > kFinalRecord) {
    running_ = false;
    return Refused();
  }
  const std::uint8_t record = payload[0];
  // Records are asked for one at a time, in order, so the one asked for last is the only one
  // that counts: a copy of a record taken already (a device that answers twice) or a record not
  // asked for changes nothing and asks for nothing. The wait for the record asked for goes on.
  if (arrived_.test(record) || record != round_) {
    return {};
  }
  // A reply too short for its record is refused whole, and the exchange ends there.
  const std::size_t count = record == kFinalRecord ? kFinalBytes : kRecordBytes;
  if (payload.size() < 1 + count) {
    running_ = false;
    return Refused();
  }

  ExchangeResult result;
  if (round_ == 0) {
    result.requests.push_back(Framed(CM_MCS_CMD(kAddress, 0x1A, 0x01, 0x00, 0x01, 0x00)));
  }
  const std::size_t base = kRecordBytes * record;
  for (std::size_t i = 0; i < count; ++i) {
    table_[base + i] = payload[1 + i];
  }
  arrived_.set(record);
  ++round_;

  if (!arrived_.all()) {
    result.kind = ExchangeResult::Kind::Next;
    result.requests.push_back(AskForRecord(round_));
    return result;
  }

  running_ = false;
  // The selector picks a 16-byte line of the table; one beyond the last line that fits would
  // read outside it, so no key is derived from such a table.
  std::uint32_t key = 0;
  if (!DeriveKey(table_, &key)) {
    return Refused();
  }
  result.kind = ExchangeResult::Kind::Done;
  result.key = key;
  return result;
}

int ParameterExchange::RecordsTaken() const { return round_; }

bool ParameterExchange::Running() const { return running_; }

const std::array<std::uint8_t, device::kParameterTableBytes>& ParameterExchange::Table() const {
  return table_;
}

bool ParameterExchange::DeriveKey(
    const std::array<std::uint8_t, device::kParameterTableBytes>& table, std::uint32_t* key) {
  const std::size_t selector = table[0];
  if (selector > kLastSelector) {
    return false;
  }
  const std::uint8_t mask = table[2];
  const std::size_t row = 5 + 16 * selector;
  std::uint32_t folded = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    const auto low = static_cast<std::uint8_t>(table[row + j] ^ mask);
    const auto high = static_cast<std::uint8_t>(table[row + j + 4] ^ mask);
    folded |= static_cast<std::uint32_t>(low ^ high) << (8 * j);
  }
  *key = folded;
  return true;
}

}  // namespace varnel::engine
