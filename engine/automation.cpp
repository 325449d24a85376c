// The one-button update: it starts the MCU update; the device's return in run mode
// (ReturningToFirmware) starts the parameter exchange, whose end (DspDue) and the end of the DSP
// download (ClosingDue) each start tmRunStep, and the last tick runs the closing exchange. The
// firmware's answer lets " Program OK !! " be shown; the last command (code 4) follows it, and
// once it has been written the update has ended ok.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include <QLatin1String>
#include <QString>

#include "engine/limits.h"
#include "engine/texts.h"
#include "engine/update_engine.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"

namespace varnel::engine {

void UpdateEngine::BeginUpdate() {
  // The MCU update, whatever the mode the device is in (a device in its updater skips the
  // reset); the rest follows from its phases.
  StartMcuUpdate();
}

void UpdateEngine::tmRunStepTimer() {
  tmRunStep->Stop();
  switch (update_.phase) {
    case Phase::DspDue:
      // A download that did not start because the device has gone ends the update; one that
      // failed to open its channel has ended it already.
      if (!BeginDspDownload() && update_.phase == Phase::DspDue) {
        FailUpdate(QLatin1String(texts::kDspProgramError), EndReason::DeviceLeft);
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
  if (!usbProc_) {
    // The device left between the end of the download and this tick, taking the channel with
    // it: the exchange cannot take place, so it is not reported as done.
    FailUpdate(QLatin1String(texts::kProgramEndError), EndReason::DeviceLeft);
    return;
  }
  // The firmware answers the closing 0x12 once, with a code of its choosing: the answer is the
  // first framed reply that reached the host after the writer thread began to write the 0x12
  // (the firmware may answer before the write call has returned). Until then nothing counts.
  closingReplyArrived_ = false;
  gate_.RequestPending(/*beganToo=*/true);
  SendCommand(CM_MCS_CMD(1, device::kKeepAliveCode), kFormFramed);
  usbProc_->SetWaitTimeout(limits::kClosingChannelWaitMs);
  usbProc_->SetReplyTimeout(limits::kClosingChannelWaitMs);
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
  const std::optional<std::chrono::steady_clock::time_point> began = gate_.WriteBeganAt();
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
    const std::optional<std::chrono::steady_clock::time_point> written = gate_.WrittenAt();
    const bool afterWrite = written && *arrival >= *written;
    if (!afterWrite && lastRunReport_.size() == size &&
        std::equal(lastRunReport_.begin(), lastRunReport_.end(), bytes)) {
      return;
    }
  }
  closingReplyArrived_ = true;
}

void UpdateEngine::OnClosingReply() {
  closingReplyArrived_ = false;
  if (usbProc_) {
    usbProc_->SetKeepAliveOff(false);
  }
  SetPhaseProgress(1, 1);
  // The update has succeeded: whatever happens from here on, it ends ok.
  EnterPhase(Phase::Finishing);
  ShowMessage(MessageDialogs::Kind::Information, QLatin1String(texts::kProgramOk));
  // The dialog may have run a nested event loop in which the device left: then there is no
  // channel and nothing is sent. The device does not answer code 4, so the channel does not
  // wait for it and comes back to rest, its keep-alive running. The update ends once the writer
  // thread has written it.
  if (update_.phase != Phase::Finishing) {
    return;  // ended meanwhile (the device left, the window closed)
  }
  finalWritePending_.store(true, std::memory_order_release);
  if (!SendBytes(finalCommand_, /*answered=*/false)) {
    FinishUpdate();
  }
}

void UpdateEngine::FinishUpdate() {
  finalWritePending_.store(false, std::memory_order_release);
  if (!UpdateSucceeded()) {
    return;  // ended already
  }
  EndUpdate(OutcomeKind::Ok, EndReason::None, QLatin1String(texts::kProgramOk), {.shown = true});
}

}  // namespace varnel::engine
