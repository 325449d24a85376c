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
  {
    std::lock_guard lock(lastReplyMutex);
    lastReplyTaken.clear();
  }
  if (usbProc) {
    usbProc->Stop();
    usbProc.reset();
  }
  usbProc = std::make_unique<usb::LUsbProc>(this);
  channelOpenedAt = std::chrono::steady_clock::now();
  return usbProc->Start();
}

void UpdateEngine::UseRunModeChannel() {
  if (!usbProc) {
    if (OpenChannel()) {
      rxEnabled = true;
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
  writeBeganNs.store(
      std::chrono::duration_cast<std::chrono::nanoseconds>(began.time_since_epoch()).count(),
      std::memory_order_release);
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
  const std::int64_t writtenNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     returned.time_since_epoch())
                                     .count();
  lastWriteNs.store(writtenNs, std::memory_order_release);
  // The reply gate's interval counts from the write (ReplyDueAt): the read thread's share of it
  // moves with a late write too, never earlier. A gate cleared meanwhile stays cleared.
  std::int64_t dueNs = readGateDueNs.load(std::memory_order_acquire);
  const std::int64_t afterWrite = writtenNs + gateIntervalNs.load(std::memory_order_acquire);
  while (dueNs != 0 && afterWrite > dueNs &&
         !readGateDueNs.compare_exchange_weak(dueNs, afterWrite, std::memory_order_acq_rel)) {
  }
}

void UpdateEngine::ArmReplyGate(int gateMs) {
  // Taken before the timer starts, so the tick is never due before this time.
  rxGateDueAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(gateMs);
  rxGateInterval = std::chrono::milliseconds(gateMs);
  gateIntervalNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(rxGateInterval).count(),
                       std::memory_order_release);
  const std::int64_t due =
      std::chrono::duration_cast<std::chrono::nanoseconds>(rxGateDueAt.time_since_epoch()).count();
  const std::int64_t before = readGateDueNs.exchange(due, std::memory_order_acq_rel);
  if (before > due && HidCtl) {
    HidCtl->ReportsWantedSooner();  // the gate only moves later, but no pause may outlast it
  }
  tmUsbWait.setInterval(gateMs);
  tmUsbWait.start();
}

std::optional<std::chrono::steady_clock::time_point> UpdateEngine::ReplyDueAt() const {
  const std::int64_t writtenNs = lastWriteNs.load(std::memory_order_acquire);
  if (writtenNs == std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;  // the request the gate waits for has not been written yet
  }
  // The gate's interval counts from the write: a request written late (the write itself may
  // block in the kernel for milliseconds, or the writer thread run late on a busy machine) still
  // gives the device that whole interval to take it in.
  const std::chrono::steady_clock::time_point written{std::chrono::nanoseconds(writtenNs)};
  return std::max(rxGateDueAt, written + rxGateInterval);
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
  // A step that awaits a reply, or the DSP download, ends as its limit would end it. A wait for
  // the device's return after a reset is left to its limit: a device that resets at once may be
  // gone before the write of the reset request returns, which then reads as a failure.
  switch (deviceWait) {
    case DeviceWait::IspReply:
    case DeviceWait::SecurityReply:
    case DeviceWait::ClosingReply:
      tmDeviceWaitTimer();
      return;
    case DeviceWait::UpdaterArrival:
    case DeviceWait::RunArrival:
      return;
    case DeviceWait::None:
      break;
  }
  if (dspDownloading) {
    tmDspStallTimer();
  }
}

void UpdateEngine::Record(std::chrono::steady_clock::time_point at, const std::string& text) const {
  if (setup.transcript != nullptr) {
    setup.transcript->Add(at, text);
  }
}

void UpdateEngine::Record(const std::string& text) const { Record(std::chrono::steady_clock::now(), text); }

bool UpdateEngine::KeepReport(hid::HidDevice* device, std::chrono::steady_clock::time_point arrival) {
  // Read thread. The same comparison as the data handler's with ReplyDueAt (readGateDueNs moves
  // with a late write as that does): a report that came at the very moment it was due is kept.
  // The gate's own time, whatever a subclass wants read when.
  return arrival >= UpdateEngine::ReportsWantedFrom(device);
}

bool UpdateEngine::KeepTimedReport(hid::HidDevice* device, std::chrono::steady_clock::time_point arrival,
                             std::chrono::steady_clock::time_point latest,
                             const std::uint8_t* report, std::size_t length) {
  // Read thread.
  if (!UpdateEngine::KeepReport(device, latest)) {
    return false;  // came before the gate was due for certain
  }
  if (UpdateEngine::KeepReport(device, arrival) || report == nullptr || length < 1) {
    return true;
  }
  return !RepeatsLastReply(report + 1, length - 1);
}

bool UpdateEngine::RepeatsLastReply(const std::uint8_t* bytes, std::size_t size) const {
  std::lock_guard lock(lastReplyMutex);
  return !lastReplyTaken.empty() && lastReplyTaken.size() == size &&
         std::equal(lastReplyTaken.begin(), lastReplyTaken.end(), bytes);
}

std::chrono::steady_clock::time_point UpdateEngine::ReportsWantedFrom(hid::HidDevice* /*device*/) {
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(readGateDueNs.load(std::memory_order_acquire)));
}

void UpdateEngine::ClearReadGate() {
  readGateDueNs.store(0, std::memory_order_release);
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
  // Whether the report may have come at `due` or later, as the reply the gate waits for. One
  // that the read thread took late waited in the queue for an unknown time (it came between
  // `arrival` and `latest`): it is the reply unless it repeats the last one taken, which is what
  // the updater sends until the next request reaches it (an updater that answers once has
  // nothing else in the queue, and its one reply must not be lost to a read thread that woke
  // late).
  const auto cameFrom = [&](std::chrono::steady_clock::time_point due) {
    if (*arrival >= due) {
      return true;
    }
    if (!latest || *latest < due || bytes == nullptr) {
      return false;
    }
    return !RepeatsLastReply(bytes, size);
  };
  if (!rxEnabled) {
    if (!arrival || !tmUsbWait.isActive() || !cameFrom(rxGateDueAt)) {
      record("dropped: the gate is closed", size);
      return;  // dropped without a trace in the HID log
    }
    // The tick is late (the engine was busy) and this report came after it was due: without
    // this, a device that answers once could have its only reply dropped.
    tmUsbWaitTimer();
  }
  if (arrival) {
    // A report that was queued when the read thread began its read (it may start or wake late)
    // carries an arrival no later than it came, possibly long before: only one that came before
    // the channel was opened for certain is older than it.
    if (latest.value_or(*arrival) < channelOpenedAt) {
      record("dropped: came before the channel was opened", size);
      return;
    }
    if (ispStep >= 2) {
      // The updater may repeat its previous reply until the request reaches it: a report that
      // came before the reply was due answers nothing the gate waits for, even when the engine
      // handles it only after the tick.
      const auto due = ReplyDueAt();
      if (!due) {
        record("dropped: the request is not written yet", size);
        return;
      }
      if (!cameFrom(*due)) {
        record("dropped: came before the reply was due", size);
        return;
      }
    }
  }
  if (ispStep >= 2) {
    rxEnabled = false;  // during the ISP sequence each opening of the gate admits one report
    if (bytes != nullptr) {
      std::lock_guard lock(lastReplyMutex);
      lastReplyTaken.assign(bytes, bytes + size);
    }
  }
  if (deviceWait == DeviceWait::ClosingReply) {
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
  const bool leaving = tmMcuProg.isActive() || tmWaitDisconnect.isActive() ||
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
    if (deviceWait == DeviceWait::ClosingReply) {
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
      if (deviceWait == DeviceWait::SecurityReply) {
        OnParamReply(reply);
      }
    } else if (reply.Command() == kDspAckCode) {
      if (dspDownloading) {
        OnDspAck(reply);
      }
    }
  } else if (ispStep >= 2 && ispStep <= 9) {
    OnIspReply(reply);
  }
}

}  // namespace varnel::engine
