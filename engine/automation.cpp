// The one-button update: it starts the MCU update; the device's return in run mode
// (ReturningToFirmware) starts the parameter exchange, whose end (DspDue) and the end of the DSP
// download (ClosingDue) each start tmRunStep, and the last tick runs the closing exchange, whose
// reply lets " Program OK !! " be shown.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

#include <QLatin1String>
#include <QString>
#include <QTimer>

#include "engine/update_engine.h"
#include "engine/texts.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"

namespace varnel::engine {

namespace {

const QString kDspError = QLatin1String(texts::kDspProgramError);
const QString kEndError = QLatin1String(texts::kProgramEndError);

}  // namespace

void UpdateEngine::BeginUpdate() {
  Offer(&Offers::start, false);
  // The click of Mcu Prog, run even though that button may be disabled (update mode).
  if (!StartMcuUpdate()) {
    // Refused before anything was sent: the button comes back so the user can try again.
    Offer(&Offers::start, hidDevice != nullptr);
  }
}

void UpdateEngine::tmRunStepTimer() {
  tmRunStep.stop();
  switch (update.phase) {
    case Phase::DspDue:
      // A download that did not start because the device has gone ends the update; one that
      // failed to open its channel has ended it already.
      if (!BeginDspDownload() && update.phase == Phase::DspDue) {
        FailUpdate(kDspError);
      }
      break;
    case Phase::ClosingDue:
      RunClosingExchange();
      break;
    default:
      break;  // no stage is due
  }
}

void UpdateEngine::RunClosingExchange() {
  if (update.phase == Phase::Closing) {
    return;  // already asked; its reply or its deadline ends the update
  }
  if (!usbProc) {
    // The device left between the end of the download and this tick, taking the channel with
    // it: the exchange cannot take place, so it is not reported as done.
    FailUpdate(kEndError);
    return;
  }
  // The firmware answers the closing 0x12 once, with a code of its choosing: the answer is the
  // first framed reply that reached the host after the writer thread began to write the 0x12
  // (the firmware may answer before the write call has returned). Until then nothing counts.
  closingReplyArrived = false;
  gate.RequestPending(/*beganToo=*/true);
  SendCommand(CM_MCS_CMD(1, device::kKeepAliveCode), kFormFramed);
  usbProc->SetWaitTimeout(limits::kClosingChannelWaitMs);
  // The keep-alive (the same command) resumes once the device has answered, so that the answer
  // awaited here cannot be the keep-alive's.
  EnterPhase(Phase::Closing);
}

void UpdateEngine::NoteClosingReport(const std::uint8_t* bytes, std::uint16_t size,
                               std::optional<std::chrono::steady_clock::time_point> arrival,
                               std::optional<std::chrono::steady_clock::time_point> latest) {
  // A framed reply of the firmware: 10 02 01 00, then its length byte. Anything else (a stray
  // report) is no answer.
  if (bytes == nullptr || size < 5 || bytes[0] != kDle || bytes[1] != kStx || bytes[2] != 0x01 ||
      bytes[3] != 0x00) {
    return;
  }
  const std::optional<std::chrono::steady_clock::time_point> began = gate.WriteBeganAt();
  if (!began) {
    return;  // the 0x12 is not being written yet: this answers something else
  }
  // The firmware answers once, so its answer must not be lost: a report is older than the 0x12
  // only when it reached the host before the write began for certain. (A report that was queued
  // behind another one may carry an arrival earlier than it came; `latest` bounds it.) One that
  // came after the write returned is the answer. One that may have come while the write was
  // under way is the answer too, unless it repeats the report before it: a second copy of the
  // download's last acknowledgement can still be on its way as the 0x12 goes out.
  if (arrival) {
    if (latest.value_or(*arrival) < *began) {
      return;
    }
    const std::optional<std::chrono::steady_clock::time_point> written = gate.WrittenAt();
    const bool afterWrite = written && *arrival >= *written;
    if (!afterWrite && lastRunReport.size() == size &&
        std::equal(lastRunReport.begin(), lastRunReport.end(), bytes)) {
      return;
    }
  }
  closingReplyArrived = true;
}

void UpdateEngine::OnClosingReply() {
  closingReplyArrived = false;
  if (usbProc) {
    usbProc->SetKeepAliveOff(false);
  }
  SetPhaseProgress(1);
  EnterPhase(Phase::Idle);
  ShowMessage(MessageDialogs::Kind::Information, QLatin1String(texts::kProgramOk));
  emit programOk();
  emit updateEnded(UpdateOutcome{true, {}});
  // The dialog may have run a nested event loop in which the device left: SendCommand then
  // finds no channel and sends nothing. The device does not answer code 4, so the channel does
  // not wait for it and comes back to rest, its keep-alive running.
  SendCommand(CM_MCS_CMD(1, 0x04), kFormFramed, false);
  OfferNextUpdate();
}

}  // namespace varnel::engine
