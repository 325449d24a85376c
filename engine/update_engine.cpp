// The engine's construction and shutdown, its commands, the adapters through which the HID
// controller and the command channel reach it, and the view state its signals carry: the status
// colour and text, the connection, the step caption, the progress.
#include "engine/update_engine.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include <QMetaMethod>

#include "engine/limits.h"
#include "engine/texts.h"
#include "engine/transcript.h"
#include "hid/hid_controller.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"
#include "usb/usb_owner.h"

namespace varnel::engine {

QString ConnectionText(ConnectionState state) {
  switch (state) {
    case ConnectionState::Run:
      return QLatin1String(texts::kDetectRun);
    case ConnectionState::Update:
      return QLatin1String(texts::kDetectUpdate);
    case ConnectionState::None:
    case ConnectionState::Leaving:
      break;
  }
  return QLatin1String(texts::kNoDevice);
}

// A progress bar ignores a value outside its range (unless the range is 0 to 0), and a new
// range that leaves the value outside resets the value to one below the minimum.
bool ProgressModel::SetValue(int value) {
  const bool outside = value > maximum_ || value < minimum_;
  if (value_ == value || (outside && (maximum_ != 0 || minimum_ != 0))) {
    return false;
  }
  value_ = value;
  return true;
}

bool ProgressModel::SetMaximum(int maximum) {
  const int minimum = std::min(minimum_, maximum);
  if (minimum == minimum_ && maximum == maximum_) {
    return false;
  }
  minimum_ = minimum;
  maximum_ = std::max(minimum, maximum);
  if (static_cast<long long>(value_) < static_cast<long long>(minimum_) - 1 || value_ > maximum_) {
    value_ = minimum_ == std::numeric_limits<int>::min() ? minimum_ : minimum_ - 1;
  }
  return true;
}

// ---- the adapters: what the controller and the channel see of the engine ----

// The controller's events (user-interface thread) and the read threads' questions.
class UpdateEngine::ControllerAdapter : public hid::HidControllerEvents {
 public:
  explicit ControllerAdapter(UpdateEngine& engine) : e_(engine) {}

  void OnDeviceChange() override { e_.HidCtlDeviceChange(); }
  bool OnEnumerate(hid::HidDevice* device, int index) override {
    return e_.HidCtlEnumerate(device, index);
  }
  void OnDeviceUnplug(hid::HidDevice* device) override { e_.HidCtlDeviceUnplug(device); }
  void OnDeviceData(hid::HidDevice* device, std::uint8_t reportId, const std::uint8_t* bytes,
                    std::uint16_t size, std::chrono::steady_clock::time_point arrival,
                    std::chrono::steady_clock::time_point latest) override {
    // Only the held device feeds the channel.
    if (device != nullptr && device == e_.hidDevice_) {
      e_.HidCtlDeviceData(device, reportId, bytes, size, arrival, latest);
    }
  }
  void OnDeviceDataError(hid::HidDevice* device, std::uint32_t error) override {
    e_.HidCtlDeviceDataError(device, error);
  }
  void OnSystemDeviceChange() override { e_.FormWndProcDeviceChange(); }
  void OnDeviceOpenError(const hid::HidDeviceInfo& info, int error) override {
    e_.OnDeviceOpenError(info, error);
  }
  // Read threads: the reply gate's share.
  bool KeepReport(hid::HidDevice* /*device*/,
                  std::chrono::steady_clock::time_point arrival) override {
    return e_.gate_.Keeps(arrival);
  }
  bool KeepTimedReport(hid::HidDevice* /*device*/, std::chrono::steady_clock::time_point arrival,
                       std::chrono::steady_clock::time_point latest, const std::uint8_t* report,
                       std::size_t length) override {
    return e_.gate_.KeepOnRead(arrival, latest, report, length);
  }
  std::chrono::steady_clock::time_point ReportsWantedFrom(hid::HidDevice* /*device*/) override {
    return e_.gate_.WantedFrom();
  }
  void OnReportDropped(hid::HidDevice* /*device*/, const std::uint8_t* report, std::size_t length,
                       std::chrono::steady_clock::time_point arrival) override {
    e_.OnReportDropped(report, length, arrival);
  }

 private:
  UpdateEngine& e_;
};

// The channel's owner: the writer thread writes through it, deliveries and notices come back.
class UpdateEngine::ChannelAdapter : public usb::LUsbOwner {
 public:
  explicit ChannelAdapter(UpdateEngine& engine) : e_(engine) {}

  void WriteReport(const std::uint8_t* data, std::int32_t length) override {
    e_.WriteReport(data, length);
  }
  void OnUsbPacket(const BSTM& packet, std::uint32_t /*elapsedMs*/) override {
    e_.Guarded([this, &packet] { e_.OnRxPacket(packet); });
  }
  void OnUsbNotify(std::int32_t code, std::int32_t /*value*/) override {
    // The idle notices change nothing; a request given up for want of a reply is noted.
    if (code == usb::kNotifyReplyTimeout) {
      e_.Guarded([this] { e_.OnReplyTimedOut(); });
    }
  }

 private:
  UpdateEngine& e_;
};

usb::LUsbOwner* UpdateEngine::ChannelOwner() const { return channelOwner_.get(); }

// ---- construction and shutdown ----

UpdateEngine::UpdateEngine(const EngineSetup& setupIn, QObject* parent)
    : QObject(parent),
      setup_(setupIn),
      controllerEvents_(std::make_unique<ControllerAdapter>(*this)),
      channelOwner_(std::make_unique<ChannelAdapter>(*this)),
      finalCommand_(EncodePacket(CM_MCS_CMD(1, device::kFinalCode), kFormFramed)),
      statusText_(QLatin1String(texts::kDisconnect)) {
  // The timers, all stopped; an exception never leaves a handler.
  TimerSource& timers = setup_.timers != nullptr ? *setup_.timers : QtTimers();
  const auto timer = [this, &timers](const char* name, void (UpdateEngine::*handler)()) {
    return timers.Create(name, [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
  };
  tmWaitDisconnect = timer("tmWaitDisconnect", &UpdateEngine::tmWaitDisconnectTimer);
  tmMcuProg = timer("tmMcuProg", &UpdateEngine::tmMcuProgTimer);
  tmDspProgram = timer("tmDspProgram", &UpdateEngine::tmDspProgramTimer);
  tmRunStep = timer("tmRunStep", &UpdateEngine::tmRunStepTimer);
  tmDeadline = timer("tmDeadline", &UpdateEngine::tmDeadlineTimer);
  tmRepeat = timer("tmRepeat", &UpdateEngine::tmRepeatTimer);
  tmBusyPorts = timer("tmBusyPorts", &UpdateEngine::tmBusyPortsTimer);

  ShowNoDevice();

  // Last: the controller schedules its first scan, which reaches detection once the event loop
  // runs (the views have connected by then).
  if (setup_.bus != nullptr) {
    hid::HidController::DeviceFilter filter;
    if (!setup_.ports.empty()) {
      filter = [ports = setup_.ports](const hid::HidDeviceInfo& info) {
        return std::find(ports.begin(), ports.end(), info.port) != ports.end();
      };
    }
    HidCtl = std::make_unique<hid::HidController>(*setup_.bus, *controllerEvents_,
                                                  device::kVendorId, std::move(filter));
  }
}

UpdateEngine::~UpdateEngine() { Shutdown(); }

void UpdateEngine::Shutdown() {
  if (shutDown_) {
    return;
  }
  shutDown_ = true;
  // Unplug events from here on only clear the device.
  closing_ = true;
  // No view hears of what follows (the progress reset, the status texts): a view may be the
  // owner that is destroying the engine.
  blockSignals(true);
  StopAllTimers();
  // The channel and its writer thread go first, then the controller with its read threads.
  Disconnect();
  HidCtl.reset();
  SetHidDevice(nullptr);
}

// ---- commands ----

void UpdateEngine::StartUpdate() {
  Guarded([this] { BeginUpdate(); });
}

void UpdateEngine::ProgramMcu() {
  Guarded([this] { StartMcuUpdate(); });
}

void UpdateEngine::ExchangeParameters() {
  Guarded([this] { BeginParameterExchange(); });
}

void UpdateEngine::DownloadDsp() {
  Guarded([this] { BeginDspDownload(); });
}

void UpdateEngine::Close() {
  // Nothing started by a timer may reach the device once the window has been closed.
  Guarded([this] {
    if (UpdateSucceeded()) {
      FinishUpdate();
    }
    StopAllTimers();
    Disconnect();
    if (update_.phase != Phase::Idle) {
      EndUpdate(OutcomeKind::Aborted, EndReason::Aborted, QString());
    }
  });
}

std::optional<DeviceIdentity> UpdateEngine::HeldDevice() const {
  if (hidDevice_ == nullptr) {
    return std::nullopt;
  }
  return DeviceIdentity{hidDevice_->Path(), hidDevice_->Port(),
                        hidDevice_->ProductID() == device::kUpdaterProductId};
}

bool UpdateEngine::ProgrammingRefused() const {
  return !setup_.allowSyntheticPayloads && (setup_.tables == nullptr || setup_.tables->synthetic);
}

bool UpdateEngine::PayloadsMayBeProgrammed() {
  if (ProgrammingRefused()) {
    // Nothing is sent; the command ends here (an update under way goes on).
    if (update_.phase == Phase::Idle) {
      EndUpdate(OutcomeKind::Failed, EndReason::Refused, QLatin1String(texts::kPayloadsRefused));
    } else {
      ShowMessage(MessageDialogs::Kind::Error, QLatin1String(texts::kPayloadsRefused));
    }
    return false;
  }
  return true;
}

const images::ImageTables& UpdateEngine::Tables() const {
  return setup_.tables != nullptr ? *setup_.tables : images::BuiltinTables();
}

// ---- the view state ----

void UpdateEngine::Disconnect() {
  ClearReadGate();
  if (usbProc_) {
    usbProc_->Stop();
    usbProc_.reset();
    gate_.SetOpen(false);
  }
  gateOpensAtDue_ = false;
  channelKind_ = ChannelKind::None;
  isp_.Stop();
  SetStatusColor(StatusColor::clBtnFace);
  SetPanel0(QLatin1String(texts::kDisconnect));
  SetProgressValue(0);
}

void UpdateEngine::StopAllTimers() {
  for (EngineTimer* timer : {tmWaitDisconnect.get(), tmMcuProg.get(), tmDspProgram.get(),
                             tmRunStep.get(), tmDeadline.get(), tmRepeat.get(),
                             tmBusyPorts.get()}) {
    timer->Stop();
  }
  gateOpensAtDue_ = false;
}

void UpdateEngine::SetStatusColor(StatusColor color) {
  statusColor_ = color;
  emit statusColorChanged(color);
}

void UpdateEngine::SetPanel0(const QString& text) {
  statusText_ = text;
  emit statusTextChanged(text);
}

void UpdateEngine::SetConnectionState(ConnectionState state) {
  connection_ = state;
  emit connectionChanged(state);
  RefreshOffers();
}

void UpdateEngine::SetStepCaption(const QString& text) {
  stepCaption_ = text;
  emit stepCaptionChanged(text);
}

void UpdateEngine::SetProgressMaximum(int maximum) {
  if (progress_.SetMaximum(maximum)) {
    emit progressRangeChanged(progress_.Minimum(), progress_.Maximum());
  }
}

void UpdateEngine::SetProgressValue(int value) {
  if (progress_.SetValue(value)) {
    emit progressValueChanged(value);
  }
}

void UpdateEngine::ShowMessage(MessageDialogs::Kind kind, const QString& text) {
  emit messageShown(kind, text);
  if (setup_.dialogs != nullptr) {
    setup_.dialogs->Show(kind, text);
  }
}

void UpdateEngine::ListImage(const std::uint8_t* bytes, std::int32_t length,
                             std::uint32_t baseAddress) {
  // The image length may announce more than the buffer holds (overlapping HEX records are
  // counted twice): the listing of the engine's own buffer never reads beyond it.
  if (bytes == imageBuffer_.data()) {
    length = static_cast<std::int32_t>(
        std::min<std::int64_t>(length, static_cast<std::int64_t>(imageBuffer_.size())));
  }
  if (!isSignalConnected(QMetaMethod::fromSignal(&UpdateEngine::imageListed))) {
    return;  // nobody shows it
  }
  std::string listing = images::ListImage(bytes, length, baseAddress);
  // Lines are separated by a bare line feed.
  listing.erase(std::remove(listing.begin(), listing.end(), '\r'), listing.end());
  if (!listing.empty() && listing.back() == '\n') {
    listing.pop_back();
  }
  emit imageListed(QString::fromLatin1(listing.data(), static_cast<qsizetype>(listing.size())));
}

void UpdateEngine::ShowException(const std::exception& e) {
  // An exception's text is for the developer, never for a dialog: the update under way ends with
  // the error of its step.
  qWarning("varnel-update: %s", e.what());
  if (UpdateSucceeded()) {
    FinishUpdate();
    return;
  }
  bool keepChannel = false;
  const QString step = update_.phase != Phase::Idle ? PhaseError(&keepChannel) : QString();
  if (step.isEmpty()) {
    ShowMessage(MessageDialogs::Kind::Error, QLatin1String(texts::kProgramError));
  } else {
    FailUpdate(step, EndReason::BadReply, keepChannel);
  }
}

void UpdateEngine::Guarded(const std::function<void()>& handler) {
  if (shutDown_) {
    return;  // inert for good: no command, tick or event does anything any more
  }
  try {
    handler();
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    ShowException(std::runtime_error("unknown exception"));
  }
}

void UpdateEngine::SetHidDevice(hid::HidDevice* device) {
  hid::HidDevice* before = hidDevice_;
  hidDevice_ = device;
  writeDevice_.store(device, std::memory_order_release);
  if (before == device || closing_) {
    return;  // while shutting down the device may be gone already
  }
  if (before != nullptr) {
    emit deviceLeft(DeviceIdentity{before->Path(), before->Port(),
                                   before->ProductID() == device::kUpdaterProductId});
  }
  if (device != nullptr) {
    emit deviceHeld(DeviceIdentity{device->Path(), device->Port(),
                                   device->ProductID() == device::kUpdaterProductId});
  }
}

void UpdateEngine::Record(std::chrono::steady_clock::time_point at, const std::string& text) const {
  if (setup_.transcript != nullptr) {
    setup_.transcript->Add(at, text);
  }
}

}  // namespace varnel::engine
