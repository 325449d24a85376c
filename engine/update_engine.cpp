// The engine's construction and shutdown, its commands, and the view state its signals carry:
// the status colour and text, the connection, the step caption, the progress and the offered
// commands.
#include "engine/update_engine.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine/texts.h"
#include "hid/hid_controller.h"
#include "usb/lusb_proc.h"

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

UpdateEngine::UpdateEngine(const EngineSetup& setupIn, QObject* parent)
    : QObject(parent), setup(setupIn), statusText(QLatin1String(texts::kDisconnect)) {
  // The timers, all stopped; every handler stops its own timer first, and an exception never
  // leaves a handler.
  const auto setUpTimer = [this](QTimer& timer, const char* name, int interval,
                                 void (UpdateEngine::*handler)()) {
    timer.setObjectName(QLatin1String(name));
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(interval);
    connect(&timer, &QTimer::timeout, this,
            [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
  };
  setUpTimer(tmUsbWait, "tmUsbWait", limits::kTickMs, &UpdateEngine::tmUsbWaitTimer);
  setUpTimer(tmWaitDisconnect, "tmWaitDisconnect", limits::kReleaseAfterResetMs,
             &UpdateEngine::tmWaitDisconnectTimer);
  setUpTimer(tmMcuProg, "tmMcuProg", limits::kTickMs, &UpdateEngine::tmMcuProgTimer);
  setUpTimer(tmDspProgram, "tmDspProgram", limits::kTickMs, &UpdateEngine::tmDspProgramTimer);
  setUpTimer(tmRunStep, "tmRunStep", limits::kTickMs, &UpdateEngine::tmRunStepTimer);
  setUpTimer(tmDeadline, "tmDeadline", limits::kReplyMs, &UpdateEngine::tmDeadlineTimer);

  FormCreate();

  // Last: the controller schedules its first scan, which reaches detection once the event loop
  // runs (the views have connected by then).
  if (setup.bus != nullptr) {
    HidCtl = std::make_unique<hid::HidController>(*setup.bus, *this, device::kVendorId);
  }
}

UpdateEngine::~UpdateEngine() { Shutdown(); }

void UpdateEngine::Shutdown() {
  if (shutDown) {
    return;
  }
  shutDown = true;
  // Unplug events from here on only clear hidDevice.
  closing = true;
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
    StopAllTimers();
    Disconnect();
    EnterPhase(Phase::Idle);  // the update under way, if any, goes no further
  });
}

void UpdateEngine::FormCreate() { ShowNoDevice(); }

void UpdateEngine::Disconnect() {
  ClearReadGate();
  if (usbProc) {
    usbProc->Stop();
    usbProc.reset();
    gate.SetOpen(false);
  }
  ispStep = 1;
  SetStatusColor(StatusColor::clBtnFace);
  SetPanel0(QLatin1String(texts::kDisconnect));
  SetProgressValue(0);
}

void UpdateEngine::StopAllTimers() {
  for (QTimer* timer :
       {&tmUsbWait, &tmWaitDisconnect, &tmMcuProg, &tmDspProgram, &tmRunStep, &tmDeadline}) {
    timer->stop();
  }
}

// ---- the view state ----

void UpdateEngine::SetStatusColor(StatusColor color) {
  statusColor = color;
  emit statusColorChanged(color);
}

void UpdateEngine::SetPanel0(const QString& text) {
  statusText = text;
  emit statusTextChanged(text);
}

void UpdateEngine::SetConnectionState(ConnectionState state) {
  connectionState = state;
  emit connectionChanged(state);
}

void UpdateEngine::SetStepCaption(const QString& text) {
  stepCaption = text;
  emit stepCaptionChanged(text);
}

void UpdateEngine::Offer(bool Offers::*which, bool on) {
  if (offers.*which == on) {
    return;
  }
  offers.*which = on;
  emit offersChanged(offers);
}

void UpdateEngine::SetProgressMaximum(int maximum) {
  if (progress.SetMaximum(maximum)) {
    emit progressRangeChanged(progress.Minimum(), progress.Maximum());
  }
}

void UpdateEngine::SetProgressValue(int value) {
  if (progress.SetValue(value)) {
    emit progressValueChanged(value);
  }
}

void UpdateEngine::ShowMessage(MessageDialogs::Kind kind, const QString& text) {
  emit messageShown(kind, text);
  if (setup.dialogs != nullptr) {
    setup.dialogs->Show(kind, text);
  }
}

void UpdateEngine::ListImage(const std::uint8_t* bytes, std::int32_t length,
                             std::uint32_t baseAddress) {
  // The image length may announce more than the buffer holds (overlapping HEX records are
  // counted twice): the listing of the engine's own buffer never reads beyond it.
  if (bytes == imageBuffer.data()) {
    length = static_cast<std::int32_t>(
        std::min<std::int64_t>(length, static_cast<std::int64_t>(imageBuffer.size())));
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
  const QString step = InterruptedStepError();
  if (step.isEmpty()) {
    ShowMessage(MessageDialogs::Kind::Error, QLatin1String(texts::kProgramError));
  } else {
    FailUpdate(step);
  }
}

void UpdateEngine::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    ShowException(std::runtime_error("unknown exception"));
  }
}

bool UpdateEngine::PayloadsMayBeProgrammed() {
  if (!setup.allowSyntheticPayloads && (setup.tables == nullptr || setup.tables->synthetic)) {
    ShowMessage(MessageDialogs::Kind::Error, QLatin1String(texts::kPayloadsRefused));
    return false;
  }
  return true;
}

void UpdateEngine::SetHidDevice(hid::HidDevice* device) {
  hid::HidDevice* before = hidDevice;
  hidDevice = device;
  writeDevice.store(device, std::memory_order_release);
  if (before == device || closing) {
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

}  // namespace varnel::engine
