// The DSP program download: it opens a fresh channel to the running firmware, the timer
// tick builds the DSP image and sends chunk 0, and every acknowledgement sends the next 32-byte
// chunk, scrambled with the key of the last parameter exchange, up to and including chunk
// imageLength / 32. A download that gets no acknowledgement within its phase's deadline is
// ended with an error.
#include <cstdint>

#include <QString>

#include "engine/update_engine.h"
#include "engine/texts.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"

namespace varnel::engine {

namespace {

constexpr std::int32_t kChunkBytes = 32;

}  // namespace

bool UpdateEngine::BeginDspDownload() {
  if (!PayloadsMayBeProgrammed()) {
    return false;
  }
  if (hidDevice == nullptr) {
    return false;
  }
  // Any held channel is stopped and destroyed first; the download always uses a new one.
  if (!OpenChannel()) {
    // Nothing can reach the device: the download (and an update it belongs to) ends here.
    FailUpdate(QLatin1String(texts::kDspProgramError));
    return false;
  }
  gate.SetOpen(true);
  usbProc->SetWaitTimeout(limits::kDspChannelWaitMs);
  usbProc->SetKeepAliveOff(true);
  SendCommand(CM_MCS_CMD(1, device::kOpenActionCode), kFormFramed);
  ispStep = kIspIdle;
  SetStepCaption(QLatin1String(texts::kDspProgramStep));
  tmDspProgram.start();
  SetStatusColor(StatusColor::clRed);
  Offer(&Offers::mcu, false);
  Offer(&Offers::dsp, false);
  // The reply to code 0x10 lets chunk 0 go out; the deadline covers it like any
  // acknowledgement. A download begun from DspDue is the one-button update's: the closing
  // exchange follows it.
  EnterPhase(Phase::DspDownload);
  return true;
}

void UpdateEngine::tmDspProgramTimer() {
  tmDspProgram.stop();
  if (update.phase != Phase::DspDownload) {
    return;  // the download has ended (the device left, or another step took over)
  }
  if (!usbProc) {
    // The channel went away in the 100 ms since the click: there is nothing to download to.
    FailUpdate(QLatin1String(texts::kDspProgramError));
    return;
  }
  SetStatusColor(StatusColor::clRed);
  BuildDspImage();
  ListImage(imageBuffer.data(), imageLength, 0);
  dspChunk = 0;
  SendCommand(CM_MCS_DSP_BYTE_PROG(dspChunk, imageBuffer.data(), imageBuffer.size(), scrambleKey),
              kFormFramed);
  dspChunkCount = imageLength / kChunkBytes;
  SetProgressMaximum(dspChunkCount);
  SetProgressValue(0);
  dspChunk = 0;
  RestartDeadline();
}

void UpdateEngine::BuildDspImage() {
  const images::ImageTables& tables =
      setup.tables != nullptr ? *setup.tables : images::BuiltinTables();
  imageLength = 0;
  imageLength = images::BuildDspImage(tables.dspProgramWords, imageBuffer.data(), imageBuffer.size());
}

void UpdateEngine::OnDspAck(const LCmd& /*reply*/) {
  // The acknowledgement's content is not examined: any 0x53 reply advances the download.
  SetStepCaption(QLatin1String(texts::kDspProgrammingStep) + QString::number(dspChunk));
  SetProgressValue(dspChunk);
  if (dspChunkCount > 0) {
    SetPhaseProgress(static_cast<double>(dspChunk) / (dspChunkCount + 1));
  }
  if (dspChunk < dspChunkCount) {
    ++dspChunk;
    SendCommand(
        CM_MCS_DSP_BYTE_PROG(dspChunk, imageBuffer.data(), imageBuffer.size(), scrambleKey),
        kFormFramed);
    RestartDeadline();
    return;
  }
  // The last chunk (index dspChunkCount, one past imageLength / 32 - 1) is acknowledged: the
  // engine goes back to its idle look, keeping the channel for the closing exchange.
  SetPhaseProgress(1);
  tmDeadline.stop();
  ispStep = kIspIdle;
  SetProgressValue(0);
  SetStatusColor(StatusColor::clBtnFace);
  SetPanel0(QLatin1String(texts::kDisconnect));
  Offer(&Offers::mcu, true);
  Offer(&Offers::dsp, true);
  // The one-button update goes on to the closing exchange at the next tick; a download started
  // by hand ends here.
  EnterPhase(update.closingFollows ? Phase::ClosingDue : Phase::Idle);
  emit dspDownloadEnded();
}

}  // namespace varnel::engine
