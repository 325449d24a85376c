// The DSP download around DspDownload (dsp_download.h): it opens a fresh channel to the running
// firmware, the tick 100 ms later builds the DSP image and sends chunk 0, and every
// acknowledgement sends the next chunk, until the last one is acknowledged. A download that gets
// no acknowledgement within its phase's deadline ends with an error.
#include <cstdint>

#include <QString>

#include "engine/limits.h"
#include "engine/texts.h"
#include "engine/update_engine.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"

namespace varnel::engine {

bool UpdateEngine::BeginDspDownload() {
  if (!PayloadsMayBeProgrammed()) {
    return false;
  }
  if (hidDevice_ == nullptr) {
    return false;
  }
  // The one-button update's download follows its key (DspDue); one given by hand supersedes
  // whatever runs.
  if (update_.phase != Phase::DspDue) {
    SupersedeUpdate();
  }
  if (!BindUnitPort()) {
    return false;
  }
  // The download always uses a fresh channel.
  if (!OpenChannel(ChannelKind::RunMode)) {
    // Nothing can reach the device: the download (and an update it belongs to) ends here.
    if (update_.phase != Phase::Idle) {
      FailUpdate(QLatin1String(texts::kDspProgramError), EndReason::NoChannel);
    } else {
      EndUpdate(OutcomeKind::Failed, EndReason::NoChannel, QLatin1String(texts::kDspProgramError),
                {.releaseChannel = true});
    }
    return false;
  }
  usbProc_->SetWaitTimeout(limits::kDspChannelWaitMs);
  usbProc_->SetReplyTimeout(limits::kDspChannelWaitMs);
  usbProc_->SetKeepAliveOff(true);
  SendCommand(CM_MCS_CMD(1, device::kOpenActionCode), kFormFramed);
  SetStepCaption(QLatin1String(texts::kDspProgramStep));
  tmDspProgram->Start(limits::kTickMs);
  SetStatusColor(StatusColor::clRed);
  // The reply to code 0x10 lets chunk 0 go out; the deadline covers it like any
  // acknowledgement. A download begun from DspDue is the one-button update's: the closing
  // exchange follows it.
  EnterPhase(Phase::DspDownload);
  return true;
}

void UpdateEngine::tmDspProgramTimer() {
  tmDspProgram->Stop();
  if (update_.phase != Phase::DspDownload) {
    return;  // the download has ended (the device left, or another step took over)
  }
  if (!usbProc_) {
    // The channel went away in the 100 ms since the click: there is nothing to download to.
    FailUpdate(QLatin1String(texts::kDspProgramError), EndReason::DeviceLeft);
    return;
  }
  SetStatusColor(StatusColor::clRed);
  imageLength_ = images::BuildDspImage(Tables().dspProgramWords, imageBuffer_.data(),
                                       imageBuffer_.size());
  ListImage(imageBuffer_.data(), imageLength_, 0);
  SendBytes(dsp_.Begin(imageBuffer_.data(), imageLength_, imageBuffer_.size(), scrambleKey_));
  SetProgressMaximum(dsp_.ChunkCount());
  SetProgressValue(0);
  SetPhaseProgress(0, dsp_.ChunkCount());
  RestartDeadline();
}

void UpdateEngine::OnDspAck(const LCmd& /*reply*/) {
  // The acknowledgement's content is not examined: any 0x53 reply advances the download.
  const DspResult result = dsp_.OnAck();
  SetStepCaption(QString::fromStdString(result.caption));
  SetProgressValue(result.acknowledged);
  SetPhaseProgress(result.acknowledged, dsp_.ChunkCount());
  if (result.kind == DspResult::Kind::Next) {
    SendBytes(result.request);
    RestartDeadline();
    return;
  }
  // The last chunk is acknowledged: the engine goes back to its idle look, keeping the channel
  // for the closing exchange.
  SetProgressValue(0);
  SetStatusColor(StatusColor::clBtnFace);
  SetPanel0(QLatin1String(texts::kDisconnect));
  // The one-button update goes on to the closing exchange at the next tick; a download started
  // by hand ends here.
  if (update_.closingFollows) {
    EnterPhase(Phase::ClosingDue);
  } else {
    EndUpdate(OutcomeKind::Ok, EndReason::None, QString());
  }
}

}  // namespace varnel::engine
