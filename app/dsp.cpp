// The DSP program download: Dsp Prog opens a fresh channel to the running firmware, the timer
// tick builds the DSP image and sends chunk 0, and every acknowledgement sends the next 32-byte
// chunk, scrambled with the key of the last parameter exchange, up to and including chunk
// imageLength / 32. A download that gets no acknowledgement for the interval of tmDspStall
// (10 s) is ended with an error.
#include <cstdint>

#include <QProgressBar>
#include <QPushButton>
#include <QString>

#include "app/tfm_isp.h"
#include "app/window_texts.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"

namespace varnel::app {

namespace {

constexpr std::int32_t kChunkBytes = 32;
constexpr std::int32_t kChannelWaitMs = 10000;  // the writer thread's wait time-out while downloading

}  // namespace

void TfmIsp::bnDspPorgramClick() {
  if (!PayloadsMayBeProgrammed()) {
    return;
  }
  if (hidDevice == nullptr) {
    return;
  }
  StopDspStallWatch();
  // Any held channel is stopped and destroyed first; the download always uses a new one.
  if (!OpenChannel()) {
    // Nothing can reach the device: the download (and an update it belongs to) ends here.
    FailUpdate(QLatin1String(texts::kDspProgramError));
    return;
  }
  rxEnabled = true;
  usbProc->SetWaitTimeout(kChannelWaitMs);
  usbProc->SetKeepAliveOff(true);
  SendCommand(CM_MCS_CMD(1, device::kOpenActionCode), kFormFramed);
  ispStep = kIspIdle;
  SetStepCaption(QStringLiteral("Dsp Program"));
  tmDspProgram.start();
  SetStatusColor(StatusColor::clRed);
  bnMcuProgram->setEnabled(false);
  bnDspPorgram->setEnabled(false);
  // The reply to code 0x10 lets chunk 0 go out; the watch covers it like any acknowledgement.
  dspDownloading = true;
  tmDspStall.start();
}

void TfmIsp::tmDspProgramTimer() {
  tmDspProgram.stop();
  if (!usbProc) {
    // The channel went away in the 100 ms since the click (the device left): there is nothing
    // to download to, and the window has already gone back to idle.
    StopDspStallWatch();
    return;
  }
  SetStatusColor(StatusColor::clRed);
  BuildDspImage();
  ListImage(imageBuffer.data(), imageLength, 0);
  dspChunk = 0;
  SendCommand(CM_MCS_DSP_BYTE_PROG(dspChunk, imageBuffer.data(), imageBuffer.size(), scrambleKey),
              kFormFramed);
  dspChunkCount = imageLength / kChunkBytes;
  pbProgress->setMaximum(dspChunkCount);
  pbProgress->setValue(0);
  dspChunk = 0;
  dspDownloading = true;
  tmDspStall.start();
}

void TfmIsp::BuildDspImage() {
  const images::ImageTables& tables =
      setup.tables != nullptr ? *setup.tables : images::BuiltinTables();
  imageLength = 0;
  imageLength = images::BuildDspImage(tables.dspProgramWords, imageBuffer.data(), imageBuffer.size());
}

void TfmIsp::OnDspAck(const LCmd& /*reply*/) {
  // The acknowledgement's content is not examined: any 0x53 reply advances the download.
  SetStepCaption(QLatin1String(texts::kDspProgrammingStep) + QString::number(dspChunk));
  pbProgress->setValue(dspChunk);
  if (dspChunk < dspChunkCount) {
    ++dspChunk;
    SendCommand(
        CM_MCS_DSP_BYTE_PROG(dspChunk, imageBuffer.data(), imageBuffer.size(), scrambleKey),
        kFormFramed);
    if (dspDownloading) {
      tmDspStall.start();
    }
    return;
  }
  // The last chunk (index dspChunkCount, one past imageLength / 32 - 1) is acknowledged: the
  // window goes back to its idle look, keeping the channel for the closing exchange.
  StopDspStallWatch();
  ispStep = kIspIdle;
  pbProgress->setValue(0);
  SetStatusColor(StatusColor::clBtnFace);
  SetPanel0(QLatin1String(texts::kDisconnect));
  bnMcuProgram->setEnabled(true);
  bnDspPorgram->setEnabled(true);
  tmRunStep.start();
  emit dspDownloadEnded();
}

void TfmIsp::StopDspStallWatch() {
  tmDspStall.stop();
  dspDownloading = false;
}

void TfmIsp::tmDspStallTimer() {
  tmDspStall.stop();
  if (!dspDownloading) {
    return;
  }
  dspDownloading = false;
  if (!usbProc) {
    return;  // the device left; detection has already put the window back to idle
  }
  // No acknowledgement for the whole limit: release the channel so nothing more is written,
  // give the buttons back and tell the user.
  FailUpdate(QLatin1String(texts::kDspProgramError));
}

}  // namespace varnel::app
