// The parameter exchange with the running firmware that yields the scramble key of the DSP
// download: eleven records are requested one per reply, each stored where the reply's record
// number says, and the key is folded from the 8 table bytes that record 0 selects.
#include <cstddef>
#include <cstdint>

#include <QString>

#include "app/tfm_isp.h"
#include "app/window_texts.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"

namespace varnel::app {

namespace {

constexpr std::size_t kRecordBytes = 50;     // records 0 to 9
constexpr std::size_t kFinalBytes = 16;      // the final record
constexpr std::uint8_t kLastFullRecord = 9;  // 50-byte records fit at 0..9 (offsets up to 499)
constexpr std::uint8_t kFinalRecord = 10;    // a 16-byte record fits at 0..10 (offsets up to 515)
constexpr std::uint8_t kLastSelector = 31;   // 5 + 16 * 31 + 7 = 508, the last row that fits
constexpr std::int32_t kRequests = 10;       // replies 1 to 10 each ask for the next record

static_assert(kRecordBytes * (kLastFullRecord + 1u) <= device::kParameterTableBytes);
static_assert(kRecordBytes * kFinalRecord + kFinalBytes <= device::kParameterTableBytes);
static_assert(5u + 16u * kLastSelector + 7u < device::kParameterTableBytes);

}  // namespace

void TfmIsp::bnSecurityClick() {
  if (connectionState != ConnectionState::Run) {
    return;
  }
  // The exchange is the first step of the DSP update: refused with the payloads.
  if (!PayloadsMayBeProgrammed()) {
    return;
  }
  // A DSP download that was still waiting is superseded by this exchange.
  StopDspStallWatch();
  UseRunModeChannel();
  SendCommand(CM_MCS_CMD(1, device::kOpenActionCode), kFormFramed);
  paramRound = 0;
  SendCommand(CM_MCS_CMD(1, device::kParameterCode, 0), kFormFramed);
  ArmDeviceWait(DeviceWait::SecurityReply, replyLimitMs);
  ispStep = kIspIdle;
  SetStatusColor(StatusColor::clRed);
  SetStepCaption(QStringLiteral("Parameter Data"));
}

void TfmIsp::OnParamReply(const LCmd& reply) {
  // A reply too short for its record, or one that names a place outside the table, is refused
  // whole (nothing stored, no request sent) and the exchange ends there.
  const bool final = paramRound >= kRequests;
  const std::uint8_t lastRecord = final ? kFinalRecord : kLastFullRecord;
  const std::size_t needed = 1 + (final ? kFinalBytes : kRecordBytes);
  if (reply.Payload().size() < needed || reply.Payload()[0] > lastRecord) {
    FailUpdate(QLatin1String(texts::kParameterDataError));
    return;
  }

  if (paramRound == 0) {
    SendCommand(CM_MCS_CMD(1, 0x1A, 0x01, 0x00, 0x01, 0x00), kFormFramed);
  }
  ++paramRound;

  const std::size_t record = reply.PayloadAt(0);
  const std::size_t count = final ? kFinalBytes : kRecordBytes;
  const std::size_t base = kRecordBytes * record;
  for (std::size_t i = 0; i < count; ++i) {
    paramTable.at(base + i) = reply.PayloadAt(1 + i);
  }

  if (!final) {
    SendCommand(
        CM_MCS_CMD(1, device::kParameterCode, static_cast<std::uint8_t>(paramRound & 0xFF)),
        kFormFramed);
    ArmDeviceWait(DeviceWait::SecurityReply, replyLimitMs);
    return;
  }
  EndDeviceWait();

  // The selector picks a 16-byte line of the table; one beyond the last line that fits would
  // read outside it, so no key is derived from such a table.
  if (paramTable[0] > kLastSelector) {
    FailUpdate(QLatin1String(texts::kParameterDataError));
    return;
  }
  DeriveScrambleKey();
  runStep = kRunDspDue;
  tmRunStep.start();
}

void TfmIsp::DeriveScrambleKey() {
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

}  // namespace varnel::app
