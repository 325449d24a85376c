// The MCU update around the updater's sequence (IspSequence): it resets a running device into
// its resident updater, loads the built-in firmware image and waits for the updater; then it
// opens a fresh channel to the updater, writes each request of the sequence, opens the reply
// gate when the reply is due and hands the reply back to the sequence, until the reset.
#include <cstdint>

#include <QString>

#include "engine/limits.h"
#include "engine/texts.h"
#include "engine/update_engine.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"

namespace varnel::engine {

bool UpdateEngine::LoadHexImage(std::uint32_t maxBytes, EndReason* reason, QString* text) {
  const images::HexLoadResult result = images::LoadHexImage(
      Tables().mcuHexLines, imageBuffer_.data(), imageBuffer_.size(), maxBytes);
  imageLength_ = result.imageLength;
  *reason = EndReason::BadImage;
  switch (result.outcome) {
    case images::HexLoadOutcome::Ok:
      // Records that cover the same addresses are each counted: a length beyond the loaded
      // region would send bytes that are not the image, so such an image is refused too.
      if (imageLength_ >= 0 && static_cast<std::uint32_t>(imageLength_) <= maxBytes &&
          static_cast<std::size_t>(imageLength_) <= imageBuffer_.size()) {
        return true;
      }
      break;
    case images::HexLoadOutcome::ChecksumError:
      *text = QLatin1String(images::kCheckSumErrorText);
      return false;
    case images::HexLoadOutcome::BadLine:
    case images::HexLoadOutcome::OutOfBounds:
      break;
  }
  // The loader itself is silent about these; a firmware image that stops half way is never
  // programmed, so the user is told why nothing happens.
  *text = QLatin1String(texts::kFirmwareImageError);
  return false;
}

bool UpdateEngine::StartMcuUpdate() {
  if (!PayloadsMayBeProgrammed()) {
    return false;
  }
  // A DSP download that was still waiting, or any other step under way, is superseded by this
  // update.
  SupersedeUpdate();
  if (!BindUnitPort()) {
    return false;
  }

  // The image is loaded before the device is told anything: an image that does not load whole
  // stops here, with the device left in the mode it is in and the window idle.
  EndReason reason = EndReason::None;
  QString error;
  if (!LoadHexImage(images::kMcuMaxBytes, &reason, &error)) {
    Disconnect();
    // The loader's checksum message is a plain one; the others are errors. Either way the
    // command ends here, refused before anything was sent.
    const bool plain = error == QLatin1String(images::kCheckSumErrorText);
    if (plain) {
      ShowMessage(MessageDialogs::Kind::Plain, error);
    }
    EndUpdate(OutcomeKind::Failed, reason, error, {.shown = plain});
    return false;
  }
  // The device is bound to this unit now; the updater appears within a few seconds (a running
  // device leaves and comes back as its updater; a held updater is connected at the next tick).
  EnterPhase(Phase::EnteringUpdater);

  if (connection_ == ConnectionState::Run) {
    // A fresh channel for every update: nothing an earlier exchange left in flight or queued
    // holds these up.
    if (OpenChannel(ChannelKind::RunMode)) {
      usbProc_->SetWaitTimeout(limits::kRunModeChannelWaitMs);
      usbProc_->SetReplyTimeout(limits::kRunModeChannelWaitMs);
      usbProc_->SetKeepAliveOff(true);
    }
    SendCommand(CM_MCS_CMD(1, device::kOpenActionCode), kFormFramed);
    SendCommand(CM_MCS_IAP_RESET(8), kFormFramed);
  }
  SetStatusColor(StatusColor::clRed);
  ListImage(imageBuffer_.data(), imageLength_, 0);
  SetProgressMaximum(imageLength_ / 56 + 1);
  tmMcuProg->Start(limits::kTickMs);
  return true;
}

void UpdateEngine::tmMcuProgTimer() {
  if (update_.phase != Phase::EnteringUpdater) {
    return;  // the update has ended meanwhile
  }
  if (connection_ != ConnectionState::Update) {
    // The updater has not appeared yet: the phase's deadline bounds the wait.
    tmMcuProg->Start(limits::kTickMs);
    return;
  }
  // Red first, so that a channel that fails to start leaves the idle colour of Disconnect.
  SetStatusColor(StatusColor::clRed);
  StartIspChannel();
}

void UpdateEngine::StartIspChannel() {
  if (hidDevice_ == nullptr) {
    return;
  }
  if (!OpenChannel(ChannelKind::Updater)) {
    // Nothing can reach the updater: the update ends here, and Start Program is offered again.
    FailUpdate(QLatin1String(texts::kIspStartError), EndReason::NoChannel);
    return;
  }
  usbProc_->SetKeepAliveOff(true);
  SendIspRequest(isp_.Begin(imageBuffer_.data(), imageLength_, imageBuffer_.size()));
}

void UpdateEngine::SendIspRequest(const IspRequest& request) {
  SetStepCaption(QString::fromStdString(request.caption));
  if (request.progress) {
    SetProgressValue(*request.progress);
  }
  if (request.step == kIspProgramData) {
    SetPhaseProgress(*request.progress, isp_.ProgressMaximum());
  }
  if (!request.awaitsReply) {
    // The reset: the updater leaves and the device comes back running the new firmware. The
    // channel is released shortly after, while the updater leaves.
    SetConnectionState(ConnectionState::Leaving);
    tmWaitDisconnect->Start(limits::kReleaseAfterResetMs);
    EnterPhase(Phase::ReturningToFirmware);
    gate_.RequestPending();
    SendBytes(request.bytes);
    return;
  }
  // Until the writer thread has written this request, no report can be its reply.
  gate_.RequestPending();
  SendBytes(request.bytes);
  if (usbProc_) {
    ArmReplyGate(request.gateMs);
  }
  // The reply comes soon after the gate opens; a device that stops answering ends the step.
  EnterPhase(Phase::Isp, request.gateMs);
}

void UpdateEngine::OnIspReply(const LCmd& reply) {
  if (gate_.TookARepeat()) {
    // The report repeats what the updater was last heard sending. An updater slow to take the
    // request in repeats its previous reply meanwhile (it may also still answer a request of
    // an earlier run): that is no answer, and the gate opens again for the reply, which the
    // step's deadline still bounds. A repeat may echo the request all the same where two
    // requests sum alike (Sync Package and Get Firmware Version do): then it is the answer only
    // if no other reply follows it within a short wait, as it would from an updater that
    // answers both alike.
    if (isp_.Echoes(reply) && !heldRepeat_) {
      heldRepeat_ = reply;
      tmRepeat->Start(limits::kRepeatConfirmMs);
    }
    OpenReplyGate();
    ReopenReadShare();
    return;
  }
  if (heldRepeat_ && !isp_.Echoes(reply)) {
    // Waiting on after a repeat that echoes the request: only a reply that echoes it too takes
    // its place.
    OpenReplyGate();
    ReopenReadShare();
    return;
  }
  TakeIspReply(reply);
}

void UpdateEngine::tmRepeatTimer() {
  tmRepeat->Stop();
  if (update_.phase != Phase::Isp || !heldRepeat_) {
    return;
  }
  // No other reply came: the repeat that echoes the request is its answer.
  const LCmd reply = *heldRepeat_;
  gate_.SetOpen(false);
  TakeIspReply(reply);
}

void UpdateEngine::TakeIspReply(const LCmd& reply) {
  heldRepeat_.reset();
  tmRepeat->Stop();
  const std::int32_t step = isp_.AwaitedStep();
  const IspResult result = isp_.OnReply(reply);
  if (result.kind == IspResult::Kind::Failed) {
    // The sequence stops at this step; Start Program is offered for a new attempt, which opens
    // a fresh channel and starts over with Connect.
    FailUpdate(QLatin1String(result.error), EndReason::BadReply, !result.releasesChannel);
    return;
  }
  if (step == kIspReadConfig) {
    updaterSeen_ = UpdaterIdentity{isp_.DeviceId(), isp_.Config0(), isp_.Config1()};
  }
  if (result.note) {
    SetStepCaption(QString::fromStdString(*result.note));
  }
  if (result.next.step == kIspReset) {
    SetPhaseProgress(isp_.ProgressMaximum(), isp_.ProgressMaximum());  // the whole image is in
  }
  SendIspRequest(result.next);
}

void UpdateEngine::tmWaitDisconnectTimer() {
  tmWaitDisconnect->Stop();
  Disconnect();
}

}  // namespace varnel::engine
