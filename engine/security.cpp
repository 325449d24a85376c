// The parameter exchange with the running firmware that yields the scramble key of the DSP
// download: records 0 to 10 are asked for one at a time, in order, each once; each is stored
// where its number says, and once all eleven are in, the key is folded from the 8 table bytes
// that record 0 selects.
#include <cstddef>
#include <cstdint>

#include <QString>

#include "engine/update_engine.h"
#include "engine/texts.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"

namespace varnel::engine {

namespace {

constexpr std::size_t kRecordBytes = 50;     // records 0 to 9
constexpr std::size_t kFinalBytes = 16;      // the final record
constexpr std::uint8_t kLastFullRecord = 9;  // 50-byte records fit at 0..9 (offsets up to 499)
constexpr std::uint8_t kFinalRecord = 10;    // a 16-byte record fits at 0..10 (offsets up to 515)
constexpr std::uint8_t kLastSelector = 31;   // 5 + 16 * 31 + 7 = 508, the last row that fits

static_assert(kFinalRecord + 1u == decltype(UpdateEngine::paramArrived){}.size());
static_assert(kRecordBytes * (kLastFullRecord + 1u) <= device::kParameterTableBytes);
static_assert(kRecordBytes * kFinalRecord + kFinalBytes <= device::kParameterTableBytes);
static_assert(5u + 16u * kLastSelector + 7u < device::kParameterTableBytes);

}  // namespace

void UpdateEngine::BeginParameterExchange() {
  if (connectionState != ConnectionState::Run) {
    return;
  }
  // The exchange is the first step of the DSP update: refused with the payloads.
  if (!PayloadsMayBeProgrammed()) {
    return;
  }
  UseRunModeChannel();
  SendCommand(CM_MCS_CMD(1, device::kOpenActionCode), kFormFramed);
  // Nothing of an earlier exchange (or of another device) stays in the table.
  paramTable.fill(0);
  paramArrived.reset();
  paramRound = 0;
  SendCommand(CM_MCS_CMD(1, device::kParameterCode, 0), kFormFramed);
  // A DSP download that was still waiting, or any other step, is superseded by this exchange.
  EnterPhase(Phase::ParameterExchange);
  ispStep = kIspIdle;
  SetStatusColor(StatusColor::clRed);
  SetStepCaption(QLatin1String(texts::kParameterDataStep));
}

void UpdateEngine::OnParamReply(const LCmd& reply) {
  // A reply that names a record outside the table is refused (nothing stored, no request sent)
  // and the exchange ends there.
  if (reply.Payload().empty() || reply.Payload()[0] > kFinalRecord) {
    FailUpdate(QLatin1String(texts::kParameterDataError));
    return;
  }
  const std::uint8_t record = reply.Payload()[0];
  // Records are asked for one at a time, in order, so the one asked for last is the only one
  // that counts: a copy of a record taken already (a device that answers twice) or a record not
  // asked for changes nothing and asks for nothing. The wait for the record asked for goes on.
  if (paramArrived.test(record) || record != paramRound) {
    return;
  }
  // A reply too short for its record is refused whole, and the exchange ends there.
  const std::size_t count = record == kFinalRecord ? kFinalBytes : kRecordBytes;
  if (reply.Payload().size() < 1 + count) {
    FailUpdate(QLatin1String(texts::kParameterDataError));
    return;
  }

  if (paramRound == 0) {
    SendCommand(CM_MCS_CMD(1, 0x1A, 0x01, 0x00, 0x01, 0x00), kFormFramed);
  }
  const std::size_t base = kRecordBytes * record;
  for (std::size_t i = 0; i < count; ++i) {
    paramTable.at(base + i) = reply.PayloadAt(1 + i);
  }
  paramArrived.set(record);
  ++paramRound;
  SetPhaseProgress(static_cast<double>(paramArrived.count()) /
                   static_cast<double>(paramArrived.size()));

  if (!paramArrived.all()) {
    SendCommand(
        CM_MCS_CMD(1, device::kParameterCode, static_cast<std::uint8_t>(paramRound & 0xFF)),
        kFormFramed);
    RestartDeadline();  // the next record has the whole limit again
    return;
  }

  // The selector picks a 16-byte line of the table; one beyond the last line that fits would
  // read outside it, so no key is derived from such a table.
  if (paramTable[0] > kLastSelector) {
    FailUpdate(QLatin1String(texts::kParameterDataError));
    return;
  }
  DeriveScrambleKey();
  EnterPhase(Phase::DspDue);
}

void UpdateEngine::DeriveScrambleKey() {
  const std::size_t selector = paramTable[0];
  const std::uint8_t mask = paramTable[2];
  if (selector > kLastSelector) {
    return;  // the key keeps its value (the caller refuses such a table before this)
  }
  const std::size_t row = 5 + 16 * selector;
  for (std::size_t i = 0; i < keyRow.size(); ++i) {
    keyRow[i] = static_cast<std::uint8_t>(paramTable[row + i] ^ mask);
  }
  std::uint32_t key = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    const auto folded = static_cast<std::uint32_t>(keyRow[j] ^ keyRow[j + 4]);
    key |= folded << (8 * j);
  }
  scrambleKey = key;
}

}  // namespace varnel::engine
