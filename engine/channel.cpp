// The engine's side of the command channel: opening it, sending commands, writing reports on
// the writer thread, the receive gate for input reports, and the common frame of the reply
// handler.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <limits>

#include <QMetaMethod>
#include <QMetaObject>

#include "engine/update_engine.h"
#include "engine/transcript.h"
#include "hid/hid_bus.h"
#include "hid/hid_controller.h"
#include "usb/lusb_proc.h"
#include "usb/output_report.h"
#include "protocol/device.h"

namespace varnel::engine {

namespace {

constexpr std::uint8_t kParamReplyCode = device::kParameterCode;
constexpr std::uint8_t kDspAckCode = device::kDspChunkCode;

// "X NN  " then "NN " per byte: the HID log line of one report.
QString HidLogLine(char direction, std::uint8_t reportId, const std::uint8_t* bytes,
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
  return QString::fromLatin1(line.data(), static_cast<qsizetype>(line.size()));
}

}  // namespace

bool UpdateEngine::OpenChannel() {
  ClearReadGate();
  if (usbProc) {
    usbProc->Stop();
    usbProc.reset();
  }
  usbProc = std::make_unique<usb::LUsbProc>(this);
  gate.ChannelOpened(std::chrono::steady_clock::now());
  return usbProc->Start();
}

void UpdateEngine::UseRunModeChannel() {
  if (!usbProc) {
    if (OpenChannel()) {
      gate.SetOpen(true);
      usbProc->SetWaitTimeout(limits::kRunModeChannelWaitMs);
    }
  }
  if (usbProc) {
    usbProc->SetKeepAliveOff(true);
  }
}

bool UpdateEngine::SendCommand(const LCmd& command, PacketForm form, bool answered) {
  if (!usbProc) {
    return false;
  }
  const BSTM bytes = EncodePacket(command, form);
  if (bytes.empty()) {
    return false;  // nothing that could be put on the wire
  }
  if (answered) {
    usbProc->Transmit(bytes);
  } else {
    usbProc->TransmitUnanswered(bytes);
  }
  return true;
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

  hid::HidDevice* device = writeDevice.load(std::memory_order_acquire);
  if (device == nullptr) {
    return;
  }
  const hid::HidCaps caps = device->GetCaps();
  const BSTM report = usb::BuildOutputReport(packet, count, caps.OutputReportByteLength);
  if (report.empty()) {
    return;
  }
  std::uint32_t written = 0;
  const auto began = std::chrono::steady_clock::now();
  gate.WriteBegan(began);
  const bool ok =
      device->WriteFile(report.data(), static_cast<std::uint32_t>(report.size()), &written);
  const auto returned = std::chrono::steady_clock::now();
  if (setup.transcript != nullptr) {
    const auto tookUs =
        std::chrono::duration_cast<std::chrono::microseconds>(returned - began).count();
    Record(returned, HidLogLine('W', 0, packet, count).toStdString() + " -- " +
                         (ok ? "written in " + std::to_string(tookUs) + " us"
                             : std::string("WRITE FAILED")));
  }
  if (!ok) {
    // The request never reached the device: no reply will come. The log says so, and the step
    // that waits for the device ends with its error now rather than at its limit.
    if (HidLogListened()) {
      QMetaObject::invokeMethod(
          this, [this] { AppendHidLog(QStringLiteral("W 00  write failed")); },
          Qt::QueuedConnection);
    }
    QMetaObject::invokeMethod(this, [this] { OnWriteFailed(); }, Qt::QueuedConnection);
    return;
  }
  // The reply gate's interval counts from the write: the read thread's share of it moves with
  // a late write too, never earlier.
  gate.Written(returned);
}

void UpdateEngine::ArmReplyGate(int gateMs) {
  // Taken before the timer starts, so the tick is never due before the gate's time.
  if (gate.Arm(std::chrono::steady_clock::now(), std::chrono::milliseconds(gateMs)) && HidCtl) {
    HidCtl->ReportsWantedSooner();  // the gate only moves later, but no pause may outlast it
  }
  tmUsbWait.setInterval(gateMs);
  tmUsbWait.start();
}

void UpdateEngine::OnReportDropped(hid::HidDevice* /*device*/, const std::uint8_t* report,
                             std::size_t length, std::chrono::steady_clock::time_point arrival) {
  // Read thread.
  if (setup.transcript == nullptr || report == nullptr || length == 0) {
    return;
  }
  Record(arrival, HidLogLine('R', report[0], report + 1, length - 1).toStdString() +
                      " -- dropped as it was read: came before the reply was due, or repeats the last reply");
}

void UpdateEngine::OnWriteFailed() {
  if (closing) {
    return;
  }
  // A step that awaits a reply (an ISP step, the parameter exchange, the DSP download, the
  // closing exchange) ends as its deadline would end it. A wait for the device's return after a
  // reset is left to its deadline: a device that resets at once may be gone before the write of
  // the reset request returns, which then reads as a failure.
  switch (update.phase) {
    case Phase::Isp:
    case Phase::ParameterExchange:
    case Phase::DspDownload:
    case Phase::Closing:
      tmDeadlineTimer();
      return;
    case Phase::Idle:
    case Phase::EnteringUpdater:
    case Phase::ReturningToFirmware:
    case Phase::DspDue:
    case Phase::ClosingDue:
      return;
  }
}

void UpdateEngine::Record(std::chrono::steady_clock::time_point at, const std::string& text) const {
  if (setup.transcript != nullptr) {
    setup.transcript->Add(at, text);
  }
}

void UpdateEngine::Record(const std::string& text) const { Record(std::chrono::steady_clock::now(), text); }

bool UpdateEngine::KeepReport(hid::HidDevice* /*device*/,
                              std::chrono::steady_clock::time_point arrival) {
  // Read thread. The gate's own time, whatever a subclass wants read when.
  return gate.Keeps(arrival);
}

bool UpdateEngine::KeepTimedReport(hid::HidDevice* /*device*/,
                                   std::chrono::steady_clock::time_point arrival,
                                   std::chrono::steady_clock::time_point latest,
                                   const std::uint8_t* report, std::size_t length) {
  // Read thread.
  return gate.KeepsTimed(arrival, latest, report, length);
}

std::chrono::steady_clock::time_point UpdateEngine::ReportsWantedFrom(hid::HidDevice* /*device*/) {
  return gate.WantedFrom();
}

void UpdateEngine::ClearReadGate() {
  gate.ClearReadShare();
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
    if (setup.transcript == nullptr) {
      return;
    }
    std::string line = HidLogLine('R', reportId, bytes, bytes != nullptr ? shown : 0).toStdString();
    line += " -- ";
    line += outcome;
    if (arrival && latest && *latest != *arrival) {
      line += " (came no later than " +
              std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(*latest - *arrival)
                                 .count()) +
              " us after this time)";
    }
    Record(arrival.value_or(std::chrono::steady_clock::now()), line);
  };
  const ReplyGate::Report report{arrival, latest, bytes, size};
  const ReplyGate::Admission admission = gate.Admits(report, tmUsbWait.isActive(), ispStep >= 2);
  if (admission.opensLate) {
    tmUsbWaitTimer();
  }
  if (admission.verdict != ReplyGate::Verdict::Taken) {
    gate.Heard(report, update.phase == Phase::Isp);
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
  if (ispStep >= 2) {
    gate.Took(bytes, size);  // during the ISP sequence each opening of the gate admits one report
  }
  if (update.phase == Phase::Closing) {
    NoteClosingReport(bytes, size, arrival, latest);
  }
  if (ispStep < 2 && bytes != nullptr) {
    lastRunReport.assign(bytes, bytes + size);  // after the closing exchange has looked at it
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
  if (usbProc) {
    usbProc->Receive(bytes, static_cast<std::int32_t>(n));
  }
  if (HidLogListened()) {
    AppendHidLog(HidLogLine('R', reportId, bytes, n));
  }
}

bool UpdateEngine::HidLogListened() const {
  // isSignalConnected takes Qt's lock of the connections: safe on the writer thread. A view
  // connects to hidLogLine only while it shows the lines (the window while its log is open).
  return isSignalConnected(QMetaMethod::fromSignal(&UpdateEngine::hidLogLine));
}

void UpdateEngine::AppendHidLog(const QString& line) { emit hidLogLine(line); }

void UpdateEngine::HidCtlDeviceDataError(hid::HidDevice* device, std::uint32_t error) {
  if (device != nullptr && device != hidDevice) {
    return;  // a device left alone concerns no workflow
  }
  // After the reset into the updater, and after the updater's own reset, the device is meant
  // to leave: a read that fails because it has gone is the normal way out, not an error.
  const bool gone = error == ENODEV || error == ENOENT || error == ENXIO || error == ESHUTDOWN;
  const bool leaving = update.phase == Phase::EnteringUpdater || tmWaitDisconnect.isActive() ||
                       (hidDevice != nullptr && connectionState == ConnectionState::Leaving);
  if (gone && leaving) {
    return;
  }
  ShowMessage(MessageDialogs::Kind::Information,
              QStringLiteral("READ ERROR: ") +
                  QString::fromStdString(hid::SystemErrorText(static_cast<int>(error))));
}

void UpdateEngine::OnUsbPacket(const BSTM& packet, std::uint32_t /*elapsedMs*/) {
  Guarded([this, &packet] { OnRxPacket(packet); });
}

void UpdateEngine::OnUsbNotify(std::int32_t /*code*/, std::int32_t /*value*/) {
  // Notifications of the writer thread change nothing.
}

void UpdateEngine::OnRxPacket(const BSTM& packet) {
  const LCmd reply(packet);
  if (ispStep == 1) {
    if (update.phase == Phase::Closing) {
      // The firmware answers the closing 0x12 with any code. Until a framed report that came
      // after the 0x12 was written has reached the channel, what it delivers is older and
      // answers nothing.
      if (closingReplyArrived) {
        OnClosingReply();
      }
      return;
    }
    // Each kind of reply counts only while its exchange awaits it: a copy that comes after the
    // exchange ended or failed changes nothing.
    if (reply.Command() == kParamReplyCode) {
      if (update.phase == Phase::ParameterExchange) {
        OnParamReply(reply);
      }
    } else if (reply.Command() == kDspAckCode) {
      if (update.phase == Phase::DspDownload) {
        OnDspAck(reply);
      }
    }
  } else if (ispStep >= 2 && ispStep <= 9 && update.phase == Phase::Isp) {
    // Only while the step awaits its reply: a report still on its way through the channel when
    // the step ended (its error shown, the gate closed) answers nothing.
    OnIspReply(reply);
  }
}

}  // namespace varnel::engine
