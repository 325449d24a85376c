// The one-button update: it starts the MCU update, which sets runStep to kRunSecurityDue; the
// device's return in run mode starts the parameter exchange, the end of the exchange
// (kRunDspDue) and of the DSP download (kRunClosingDue) each start tmRunStep, and the last tick
// runs the closing exchange, whose reply lets " Program OK !! " be shown.
//
// Also here: the limit on every wait for the device, and the end of an update that failed, so
// that unplugging and plugging the device in again (or just its return) and Start Program
// always complete the update.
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

// Every wait for the device: which limit it has, the error that ends the update when the limit
// runs out, and whether the device leaving during the wait interrupts the update (it does not
// after a reset command: the device leaves and comes back). The ISP's reply wait takes its
// step's own error, and its limit counts from when the step's reply gate opens.
enum class WaitLimit { Reply, Return };
struct WaitRule {
  UpdateEngine::DeviceWait wait;
  WaitLimit limit;
  const char* error;  // null: the ISP step's own
  bool departureInterrupts;
};

constexpr WaitRule kWaitRules[] = {
    {UpdateEngine::DeviceWait::UpdaterArrival, WaitLimit::Return, texts::kIspStartError, false},
    {UpdateEngine::DeviceWait::IspReply, WaitLimit::Reply, nullptr, true},
    {UpdateEngine::DeviceWait::RunArrival, WaitLimit::Return, texts::kProgramEndError, false},
    {UpdateEngine::DeviceWait::SecurityReply, WaitLimit::Reply, texts::kDspProgramError, true},
    {UpdateEngine::DeviceWait::ClosingReply, WaitLimit::Reply, texts::kProgramEndError, true},
};

const WaitRule* FindWaitRule(UpdateEngine::DeviceWait wait) {
  for (const WaitRule& rule : kWaitRules) {
    if (rule.wait == wait) {
      return &rule;
    }
  }
  return nullptr;
}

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
  switch (runStep) {
    case kRunSecurityDue:
      runStep = kRunDspDue;
      break;
    case kRunDspDue:
      BeginDspDownload();
      runStep = kRunClosingDue;
      break;
    case kRunClosingDue:
      RunClosingExchange();
      break;
    default:
      break;  // no automation running (a DSP download started by hand)
  }
}

void UpdateEngine::RunClosingExchange() {
  if (deviceWait == DeviceWait::ClosingReply) {
    return;  // already asked; its reply or its limit ends the update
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
  ArmDeviceWait(DeviceWait::ClosingReply);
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
  EndDeviceWait();
  closingReplyArrived = false;
  if (usbProc) {
    usbProc->SetKeepAliveOff(false);
  }
  runStep = kRunNone;
  mcuUpdating = false;
  EndUpdateBinding();
  ShowMessage(MessageDialogs::Kind::Information, QLatin1String(texts::kProgramOk));
  emit programOk();
  emit updateEnded(UpdateOutcome{true, {}});
  // The dialog may have run a nested event loop in which the device left: SendCommand then
  // finds no channel and sends nothing. The device does not answer code 4, so the channel does
  // not wait for it and comes back to rest, its keep-alive running.
  SendCommand(CM_MCS_CMD(1, 0x04), kFormFramed, false);
  OfferNextUpdate();
}

// ---- limits on the waits for the device ----

void UpdateEngine::ArmDeviceWait(DeviceWait what, int fromMs) {
  const WaitRule* rule = FindWaitRule(what);
  if (rule == nullptr) {
    EndDeviceWait();
    return;
  }
  deviceWait = what;
  tmDeviceWait.start(fromMs + (rule->limit == WaitLimit::Return ? returnLimitMs : replyLimitMs));
}

QString UpdateEngine::WaitError(DeviceWait what, bool* keepChannel) const {
  *keepChannel = false;
  const WaitRule* rule = FindWaitRule(what);
  if (rule == nullptr) {
    return {};
  }
  if (rule->error != nullptr) {
    return QLatin1String(rule->error);
  }
  // As the step's bad reply: the same message, the same channel release.
  bool disconnects = false;
  const char* text = IspStepError(ispStep, &disconnects);
  *keepChannel = !disconnects;
  return text != nullptr ? QString(QLatin1String(text)) : QString();
}

void UpdateEngine::EndDeviceWait() {
  deviceWait = DeviceWait::None;
  tmDeviceWait.stop();
}

void UpdateEngine::tmDeviceWaitTimer() {
  tmDeviceWait.stop();
  const DeviceWait what = deviceWait;
  deviceWait = DeviceWait::None;
  bool keepChannel = false;
  const QString error = WaitError(what, &keepChannel);
  if (error.isEmpty()) {
    return;  // nothing was awaited
  }
  if (what == DeviceWait::RunArrival && hidDevice != nullptr &&
      connectionState == ConnectionState::Leaving) {
    // The MCU firmware was sent whole, but the updater never left after its reset: it is still
    // held, and shows as held, as when it is found (Start Program offered for a new attempt).
    SetConnectionState(ConnectionState::Update);
    Offer(&Offers::security, true);
    Offer(&Offers::dsp, false);
  }
  FailUpdate(error, keepChannel);
}

QString UpdateEngine::InterruptedStepError() const {
  if (dspDownloading) {
    return kDspError;
  }
  if (const WaitRule* rule = FindWaitRule(deviceWait); rule != nullptr) {
    if (!rule->departureInterrupts) {
      return {};  // the device was told to reset: it leaves and comes back
    }
    bool keepChannel = false;
    return WaitError(deviceWait, &keepChannel);
  }
  // Between two stages of the automation.
  if (tmRunStep.isActive()) {
    if (runStep == kRunDspDue) {
      return kDspError;
    }
    if (runStep == kRunClosingDue) {
      return kEndError;
    }
  }
  return {};
}

void UpdateEngine::AbandonUpdate() {
  EndDeviceWait();
  StopDspStallWatch();
  for (QTimer* timer : {&tmUsbWait, &tmWaitDisconnect, &tmMcuProg, &tmDspProgram, &tmRunStep}) {
    timer->stop();
  }
  runStep = kRunNone;
  mcuUpdating = false;
  EndUpdateBinding();
}

void UpdateEngine::FailUpdate(const QString& text, bool keepChannel) {
  AbandonUpdate();
  if (keepChannel) {
    gate.SetOpen(false);  // the step stays where it stopped; nothing more is taken as its reply
  } else {
    Disconnect();
  }
  OfferNextUpdate();
  ShowMessage(MessageDialogs::Kind::Error, text);
  emit updateEnded(UpdateOutcome{false, text});
}

void UpdateEngine::UpdateInterrupted(const QString& text) {
  AbandonUpdate();
  QTimer::singleShot(0, this, [this, text] {
    ShowMessage(MessageDialogs::Kind::Error, text);
    emit updateEnded(UpdateOutcome{false, text});
  });
}

void UpdateEngine::OfferNextUpdate() {
  if (hidDevice == nullptr) {
    return;  // detection offers it when a device comes
  }
  if (connectionState == ConnectionState::Run) {
    Offer(&Offers::start, true);
    Offer(&Offers::mcu, true);
    Offer(&Offers::dsp, true);
  } else if (connectionState == ConnectionState::Update) {
    Offer(&Offers::start, true);
  }
}

}  // namespace varnel::engine
