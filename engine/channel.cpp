// The engine's side of the command channel: opening it, sending commands, writing reports on
// the writer thread, the receive gate for input reports, and the dispatch of each reply to the
// step that awaits it.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <limits>

#include <QMetaMethod>
#include <QMetaObject>

#include "engine/limits.h"
#include "engine/transcript.h"
#include "engine/update_engine.h"
#include "hid/hid_bus.h"
#include "hid/hid_controller.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"
#include "usb/output_report.h"

namespace varnel::engine {

namespace {

// "X NN  " then "NN " per byte: the HID log line of one report.
std::string HidLogText(char direction, std::uint8_t reportId, const std::uint8_t* bytes,
                       std::size_t count) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line;
  line.reserve(6 + 3 * count);
  line += direction;
  line += ' ';
  line += kHex[reportId >> 4];
  line += kHex[reportId & 0x0F];
  line += "  ";
  for (std::size_t i = 0; i < count; ++i) {
    line += kHex[bytes[i] >> 4];
    line += kHex[bytes[i] & 0x0F];
    line += ' ';
  }
  return line;
}

QString HidLogLine(char direction, std::uint8_t reportId, const std::uint8_t* bytes,
                   std::size_t count) {
  const std::string line = HidLogText(direction, reportId, bytes, count);
  return QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
}

}  // namespace

bool UpdateEngine::OpenChannel(ChannelKind kind) {
  ClearReadGate();
  if (usbProc_) {
    usbProc_->Stop();
    usbProc_.reset();
  }
  gateOpensAtDue_ = false;
  channelKind_ = ChannelKind::None;
  auto channel = std::make_unique<usb::LUsbProc>(ChannelOwner());
  gate_.ChannelOpened(std::chrono::steady_clock::now());
  if (!channel->Start()) {
    return false;  // nothing can reach the device
  }
  usbProc_ = std::move(channel);
  channelKind_ = kind;
  if (kind == ChannelKind::RunMode) {
    gate_.SetOpen(true);
  }
  return true;
}

bool UpdateEngine::SendBytes(const BSTM& bytes, bool answered) {
  if (!usbProc_ || bytes.empty()) {
    return false;
  }
  if (answered) {
    usbProc_->Transmit(bytes);
  } else {
    usbProc_->TransmitUnanswered(bytes);
  }
  return true;
}

bool UpdateEngine::SendCommand(const LCmd& command, PacketForm form, bool answered) {
  if (!usbProc_) {
    return false;
  }
  return SendBytes(EncodePacket(command, form), answered);
}

void UpdateEngine::WriteReport(const std::uint8_t* packet, std::int32_t length) {
  // Writer thread, channel lock held. The log line goes to the user-interface thread as a
  // posted call (never waited for; posted calls keep their order). It is posted before the
  // write so that it precedes the line of the reply the write provokes.
  // Nobody sees the line while nothing listens to hidLogLine (the window's log is hidden):
  // then none is made, and the user-interface thread is not woken for it.
  const std::size_t count =
      (packet != nullptr && length > 0) ? static_cast<std::size_t>(length) : 0;
  if (HidLogListened()) {
    const QString line = HidLogLine('W', 0, packet, count);
    QMetaObject::invokeMethod(this, [this, line] { AppendHidLog(line); }, Qt::QueuedConnection);
  }

  hid::HidDevice* device = writeDevice_.load(std::memory_order_acquire);
  bool ok = false;
  if (device != nullptr) {
    const hid::HidCaps caps = device->GetCaps();
    const BSTM report = usb::BuildOutputReport(packet, count, caps.OutputReportByteLength);
    if (!report.empty()) {
      std::uint32_t written = 0;
      const auto began = std::chrono::steady_clock::now();
      gate_.WriteBegan(began);
      ok = device->WriteFile(report.data(), static_cast<std::uint32_t>(report.size()), &written);
      const auto returned = std::chrono::steady_clock::now();
      if (setup_.transcript != nullptr) {
        const auto tookUs =
            std::chrono::duration_cast<std::chrono::microseconds>(returned - began).count();
        Record(returned, HidLogText('W', 0, packet, count) + " -- " +
                             (ok ? "written in " + std::to_string(tookUs) + " us"
                                 : std::string("WRITE FAILED")));
      }
      if (ok) {
        // The reply gate's interval counts from the write: the read thread's share of it moves
        // with a late write too, never earlier.
        gate_.Written(returned);
      } else {
        // The request never reached the device: no reply will come. The log says so, and the
        // step that waits for the device ends with its error now rather than at its limit.
        if (HidLogListened()) {
          QMetaObject::invokeMethod(
              this, [this] { AppendHidLog(QStringLiteral("W 00  write failed")); },
              Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(this, [this] { Guarded([this] { OnWriteFailed(); }); },
                                  Qt::QueuedConnection);
      }
    }
  }
  // The update's last command has gone (or cannot go): the update is done.
  if (finalWritePending_.load(std::memory_order_acquire) && count == finalCommand_.size() &&
      std::equal(finalCommand_.begin(), finalCommand_.end(), packet)) {
    finalWritePending_.store(false, std::memory_order_release);
    QMetaObject::invokeMethod(this, [this] { Guarded([this] { FinishUpdate(); }); },
                              Qt::QueuedConnection);
  }
}

void UpdateEngine::ArmReplyGate(int gateMs) {
  if (gate_.Arm(std::chrono::steady_clock::now(), std::chrono::milliseconds(gateMs)) && HidCtl) {
    HidCtl->ReportsWantedSooner();  // the gate only moves later, but no pause may outlast it
  }
  // No tick of its own: the gate opens with the first report that came at or after its due
  // time (the gate's late opening), the report a tick would have let through first as well. A
  // tick woke this thread once more for each of the thousand and more requests of an update.
  gateOpensAtDue_ = true;
}

void UpdateEngine::ReopenReadShare() {
  if (gate_.ReopenReadShare() && HidCtl) {
    HidCtl->ReportsWantedSooner();
  }
}

void UpdateEngine::OpenReplyGate() {
  gateOpensAtDue_ = false;
  gate_.SetOpen(true);
}

void UpdateEngine::OnReportDropped(const std::uint8_t* report, std::size_t length,
                                   std::chrono::steady_clock::time_point arrival) {
  // Read thread.
  if (setup_.transcript == nullptr || report == nullptr || length == 0) {
    return;
  }
  Record(arrival, HidLogText('R', report[0], report + 1, length - 1) +
                      " -- dropped as it was read: came before the reply was due, or repeats the "
                      "last reply");
}

void UpdateEngine::OnWriteFailed() {
  if (closing_) {
    return;
  }
  if (UpdateSucceeded()) {
    return;  // the last command: its write is reported on the writer thread
  }
  // A step that awaits a reply (an ISP step, the parameter exchange, the DSP download, the
  // closing exchange) ends as its deadline would end it. A wait for the device's return after a
  // reset is left to its deadline: a device that resets at once may be gone before the write of
  // the reset request returns, which then reads as a failure.
  if (!WriteFailureEnds()) {
    return;
  }
  bool keepChannel = false;
  const QString error = PhaseError(&keepChannel);
  if (!error.isEmpty()) {
    FailUpdate(error, EndReason::WriteFailed, keepChannel);
  }
}

void UpdateEngine::OnReplyTimedOut() {
  // The channel gave the request up and went on with the next one (or came to rest, its
  // keep-alive running again). A step that awaited that reply has its own deadline, which
  // ends it; this is for the transcript.
  Record(std::chrono::steady_clock::now(),
         "the channel gave up on a request that got no reply within its limit");
}

void UpdateEngine::Record(const std::string& text) const {
  Record(std::chrono::steady_clock::now(), text);
}

void UpdateEngine::ClearReadGate() {
  gate_.ClearReadShare();
  if (HidCtl) {
    HidCtl->ReportsWantedSooner();
  }
}

void UpdateEngine::HidCtlDeviceData(hid::HidDevice* /*device*/, std::uint8_t reportId,
                                    const std::uint8_t* bytes, std::uint16_t size,
                                    std::optional<std::chrono::steady_clock::time_point> arrival,
                                    std::optional<std::chrono::steady_clock::time_point> latest) {
  // The transcript's line of this report: when it came (between two moments where the handle
  // cannot tell exactly), and what became of it.
  const auto record = [&](const char* outcome, std::size_t shown) {
    if (setup_.transcript == nullptr) {
      return;
    }
    std::string line = HidLogText('R', reportId, bytes, bytes != nullptr ? shown : 0);
    line += " -- ";
    line += outcome;
    if (arrival && latest && *latest != *arrival) {
      line += " (came no later than " +
              std::to_string(
                  std::chrono::duration_cast<std::chrono::microseconds>(*latest - *arrival)
                      .count()) +
              " us after this time)";
    }
    Record(arrival.value_or(std::chrono::steady_clock::now()), line);
  };
  const bool updaterChannel = channelKind_ == ChannelKind::Updater;
  const ReplyGate::Report report{arrival, latest, bytes, size};
  const ReplyGate::Admission admission = gate_.Admits(report, gateOpensAtDue_, updaterChannel);
  if (admission.opensLate) {
    OpenReplyGate();
  }
  if (admission.verdict != ReplyGate::Verdict::Taken) {
    gate_.Heard(report, update_.phase == Phase::Isp);
    if (updaterChannel && (admission.verdict == ReplyGate::Verdict::BeforeDue ||
                           admission.verdict == ReplyGate::Verdict::NotWritten)) {
      ReopenReadShare();  // the read thread let it through as the reply; the reply is still due
    }
  }
  switch (admission.verdict) {
    case ReplyGate::Verdict::Closed:
      record("dropped: the gate is closed", size);
      return;  // dropped without a trace in the HID log
    case ReplyGate::Verdict::BeforeChannel:
      record("dropped: came before the channel was opened", size);
      return;
    case ReplyGate::Verdict::NotWritten:
      record("dropped: the request is not written yet", size);
      return;
    case ReplyGate::Verdict::BeforeDue:
      record("dropped: came before the reply was due", size);
      return;
    case ReplyGate::Verdict::Taken:
      break;
  }
  if (updaterChannel) {
    gate_.Took(bytes, size);  // during the ISP sequence each opening of the gate admits one report
  }
  if (update_.phase == Phase::Closing) {
    NoteClosingReport(bytes, size, arrival, latest);
  }
  if (!updaterChannel && bytes != nullptr) {
    lastRunReport_.assign(bytes, bytes + size);  // after the closing exchange has looked at it
  }
  // A framed reply is its length byte + 8 bytes long, anything else 64 bytes; never more than
  // the report holds.
  const std::size_t available = bytes != nullptr ? size : 0;
  std::size_t n = kRawReplySize;
  if (available >= 5 && bytes[0] == kDle && bytes[1] == kStx && bytes[2] == 0x01 &&
      bytes[3] == 0x00) {
    n = static_cast<std::size_t>(bytes[kFrameLengthByte]) + kFrameOverhead;
  }
  n = std::min(n, available);
  record("taken", n);
  // The log line first: the reply's handler runs inside the channel's call below and may write
  // the next request or open a dialog.
  if (HidLogListened()) {
    AppendHidLog(HidLogLine('R', reportId, bytes, n));
  }
  if (usbProc_) {
    // Assembled and handled here, inside the read thread's hand-off: one wake-up of this thread
    // per reply instead of two (the report, then the packet the writer thread assembled), and
    // no hand-off to the writer thread and back.
    usbProc_->ReceiveHere(bytes, static_cast<std::int32_t>(n));
  }
}

bool UpdateEngine::HidLogListened() const {
  // isSignalConnected takes Qt's lock of the connections: safe on the writer thread. A view
  // connects to hidLogLine only while it shows the lines (the window while its log is open).
  return isSignalConnected(QMetaMethod::fromSignal(&UpdateEngine::hidLogLine));
}

void UpdateEngine::AppendHidLog(const QString& line) { emit hidLogLine(line); }

void UpdateEngine::HidCtlDeviceDataError(hid::HidDevice* device, std::uint32_t error) {
  if (device != nullptr && device != hidDevice_) {
    return;  // a device left alone concerns no workflow
  }
  // After the reset into the updater, and after the updater's own reset, the device is meant
  // to leave: a read that fails because it has gone is the normal way out, not an error.
  const bool gone = error == ENODEV || error == ENOENT || error == ENXIO || error == ESHUTDOWN;
  if (gone && DepartureExpected()) {
    return;
  }
  ShowMessage(MessageDialogs::Kind::Information,
              QStringLiteral("READ ERROR: ") +
                  QString::fromStdString(hid::SystemErrorText(static_cast<int>(error))));
}

void UpdateEngine::OnRxPacket(const BSTM& packet) {
  const LCmd reply(packet);
  // Each kind of reply counts only while its step awaits it: a copy that comes after the step
  // ended or failed changes nothing.
  switch (update_.phase) {
    case Phase::Isp:
      // Only while the step awaits its reply: a report still on its way through the channel
      // when the step ended (its error shown, the gate closed) answers nothing.
      if (channelKind_ == ChannelKind::Updater) {
        OnIspReply(reply);
      }
      return;
    case Phase::ParameterExchange:
      if (reply.Command() == device::kParameterCode) {
        OnParamReply(reply);
      }
      return;
    case Phase::DspDownload:
      if (reply.Command() == device::kDspChunkCode) {
        OnDspAck(reply);
      }
      return;
    case Phase::Closing:
      // The firmware answers the closing 0x12 with any code. Until a framed report that came
      // after the 0x12 was written has reached the channel, what it delivers is older and
      // answers nothing.
      if (closingReplyArrived_) {
        OnClosingReply();
      }
      return;
    case Phase::Idle:
    case Phase::EnteringUpdater:
    case Phase::ReturningToFirmware:
    case Phase::DspDue:
    case Phase::ClosingDue:
    case Phase::Finishing:
      return;  // nothing awaits a reply
  }
}

}  // namespace varnel::engine
