// The update engine: everything an update is, without a widget. It holds the HID controller and
// through its events the one Varnel device it works on, the command channel to that device, the
// image buffer and every step of the update, and paces them with its own timers. Front ends
// (the window, the command line, the demo) are views of it: they give it commands and follow its
// signals, and never need its insides.
//
// Commands in (user-interface thread):
//   StartUpdate()          the one-button update: the MCU firmware, the parameter exchange, the
//                          DSP program and the closing exchange, one after the other
//   ProgramMcu()           the MCU update alone (resets a running device into its updater)
//   ExchangeParameters()   the parameter exchange that yields the scramble key (run mode)
//   DownloadDsp()          the DSP download with the last key
//   Close()                stops every timer and releases the channel (the window closes)
//   Shutdown()             stops everything for good, threads joined (before destruction)
// Offers() says which of the first four may be given now (the buttons a window enables).
//
// An update's life is one phase at a time (Phase, CurrentUpdate()), held with the unit under
// update, and changed only by EnterPhase:
//   Idle -> EnteringUpdater -> Isp (one ISP step after the other) -> ReturningToFirmware
//        -> ParameterExchange -> DspDue -> DspDownload -> ClosingDue -> Closing -> Idle
// Start Program and Mcu Prog start at EnteringUpdater, Security at ParameterExchange, Dsp Prog at
// DspDownload (and ends there). Every phase that waits for the device has a deadline, and each
// phase has the error that ends the update when that deadline runs out, when the device leaves
// during it (not after a reset: the device is meant to leave) or when a request cannot be
// written; phase.cpp holds them in one table. Any failure goes back to Idle.
//
// Signals out (user-interface thread, in the order things happen):
//   connectionChanged   what is held: none, the running firmware, the updater, or the updater
//                       about to leave after its final reset; deviceHeld / deviceLeft carry the
//                       device's identity (node, port, mode) as it is taken and let go
//   offersChanged       the commands that may be given now
//   phaseChanged        the update's phase (see Phase), the ISP step under way and the unit
//                       under update; phaseProgressChanged the share of the phase done (0 to 1)
//   statusColorChanged  red while a step drives the device, the idle colour otherwise
//   statusTextChanged   the status text ("Disconnect" while no workflow runs)
//   progressRangeChanged / progressValueChanged
//                       the progress of the phase under way (the MCU image in packets, the DSP
//                       download in chunks); they follow a progress bar's rules (a value outside
//                       the range is ignored, a range that excludes the value resets it)
//   stepCaptionChanged  the caption of the step under way ("Connect", "Mcu Programing 12", ...)
//   deviceOpenFailed    a Varnel device could not be opened (access denied, in use)
//   messageShown        a message of a kind (plain, information, error) and its text, just
//                       before the message dialogs show it (they stay a seam the engine calls:
//                       the user closes a dialog before the engine goes on)
//   updateEnded         the update ended: ok, or failed with the error that was shown
//   programOk           " Program OK !! " was shown and closed
//   dspDownloadEnded    the last chunk of a DSP download was acknowledged
//   imageListed         the hex listing of the image just loaded (MCU image, DSP image)
//   hidLogLine          a line for each report written and taken ("W 00  80 00 ..."), made only
//                       while a view listens to it
//
// Threads: the channel's writer thread calls WriteReport; the controller's read threads call the
// reply gate's share (KeepReport, KeepTimedReport, ReportsWantedFrom, OnReportDropped). Every
// other member runs on the user-interface thread.
//
// The work is split over several files by workflow:
//   update_engine.cpp  construction, shutdown, the view state and its signals
//   detection.cpp      which device is held, and the device timers
//   channel.cpp        WriteReport, SendCommand, the data events, the reply gate
//   isp.cpp            the MCU update (the updater's ISP step machine)
//   security.cpp       the parameter exchange that yields the scramble key
//   dsp.cpp            the DSP program download
//   phase.cpp          the update's phase: its one transition, its deadline, its failures
//   automation.cpp     the one-button update's stages after the MCU update, the closing exchange
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QTimer>

#include "engine/limits.h"
#include "engine/message_dialogs.h"
#include "engine/reply_gate.h"
#include "hid/hid_controller.h"
#include "images/images.h"
#include "protocol/device.h"
#include "protocol/lcmd.h"
#include "usb/usb_owner.h"

namespace varnel::usb {
class LUsbProc;
}

namespace varnel::engine {

class Transcript;

// What differs between the program, the demo and the tests; nothing else does.
struct EngineSetup {
  hid::HidBus* bus = nullptr;                   // the HID bus (hidapi or virtual)
  const images::ImageTables* tables = nullptr;  // the built-in payloads
  MessageDialogs* dialogs = nullptr;            // every message dialog goes here
  // False in the program on real devices when the tables are the synthetic test payloads:
  // then programming is refused with an error dialog and nothing is sent.
  bool allowSyntheticPayloads = true;
  // Where the reports written and received, the messages and the step captions are recorded as
  // they happen (the command line's --log); none by default. Must outlive the engine.
  Transcript* transcript = nullptr;
};

// The colour of the status bar: red while a step drives the device.
enum class StatusColor { clBtnFace, clRed };

// What the engine holds.
enum class ConnectionState {
  None,     // no device held
  Run,      // the running firmware is held
  Update,   // the resident updater is held
  Leaving,  // the updater is still held after its final reset, about to leave
};
// Its text: "No Device" for None and Leaving, "Detect Run HID", "Detect Update HID".
QString ConnectionText(ConnectionState state);

// The device held: its node, its USB port and whether it is the updater.
struct DeviceIdentity {
  std::string path;
  std::string port;
  bool updater = false;
};

// The commands that may be given now (the window's four buttons).
struct Offers {
  bool start = false;     // StartUpdate
  bool mcu = true;        // ProgramMcu
  bool security = false;  // ExchangeParameters
  bool dsp = false;       // DownloadDsp
  bool operator==(const Offers&) const = default;
};

// The phases of an update, in the order the one-button update goes through them. The MCU update
// (Start Program or Mcu Prog) starts at EnteringUpdater, the parameter exchange (Security) at
// ParameterExchange; both run on to the closing exchange. A DSP download started by hand (Dsp
// Prog) ends with its last acknowledgement.
enum class Phase {
  Idle,                 // no update under way
  EnteringUpdater,      // the device was told to reset into its updater (or the updater held is
                        // connected at the next tick): the engine waits for the updater
  Isp,                  // the updater's sequence: the request of ispStep awaits its reply
  ReturningToFirmware,  // the updater was reset: the engine waits for the new firmware to run
  ParameterExchange,    // the running firmware is asked for the records of the scramble key
  DspDue,               // the key is in: the DSP download starts at the next tick
  DspDownload,          // the DSP program goes out chunk by chunk, each acknowledged
  ClosingDue,           // the download ended: the closing exchange starts at the next tick
  Closing,              // the closing exchange awaits the firmware's answer
};
// Its name, for logs and tests ("Isp", "DspDownload", ...).
const char* PhaseName(Phase phase);

// The update under way: its phase, the ISP step in Phase::Isp, and the unit it works on.
struct UpdateState {
  Phase phase = Phase::Idle;
  std::int32_t ispStep = 0;  // the ISP request awaiting its reply (Phase::Isp), 0 otherwise
  // The unit under update, from the start of an MCU update to the end of the update: the USB
  // port of the device held when it started (empty while none was held: the first unit taken
  // is the one). Meanwhile only a device on that port is taken. Unset otherwise.
  std::optional<std::string> unitPort;
  std::string unitNode;  // the node the unit was last held at (it changes with each reset)
  // Phase::DspDownload: the download is the one-button update's (begun from DspDue), and the
  // closing exchange follows it.
  bool closingFollows = false;
  bool operator==(const UpdateState&) const = default;
};

// How long each phase may wait for the device (tests shorten them).
struct PhaseLimits {
  int replyMs = limits::kReplyMs;      // a reply (an ISP step's counts from its gate's opening)
  int returnMs = limits::kReturnMs;    // the device back after a reset
  int dspStallMs = limits::kDspStallMs;  // an acknowledgement of the DSP download
};

// How an update ended.
struct UpdateOutcome {
  bool ok = false;
  QString error;  // the error shown, when it failed
};

// A progress bar's value and range, with a progress bar's rules.
class ProgressModel {
 public:
  // Both return whether anything changed (the value, for SetValue; the range or the value for
  // SetMaximum).
  bool SetValue(int value);
  bool SetMaximum(int maximum);
  int Value() const { return value_; }
  int Minimum() const { return minimum_; }
  int Maximum() const { return maximum_; }

 private:
  int minimum_ = 0;
  int maximum_ = 100;
  int value_ = 0;
};

class UpdateEngine : public QObject,
                     public hid::HidControllerEvents,
                     public usb::LUsbOwner {
  Q_OBJECT

 public:
  using StatusColor = engine::StatusColor;
  using ConnectionState = engine::ConnectionState;

  explicit UpdateEngine(const EngineSetup& setup, QObject* parent = nullptr);
  // Shuts down (if not done yet).
  ~UpdateEngine() override;
  // Stops everything that runs beside the engine, for good: its timers, the channel's writer
  // thread and the controller's read threads (joined); no signal reaches a view any more. Call it
  // before the engine is destroyed, and from the destructor of a subclass (whose overrides the
  // threads call) before anything of the subclass goes; the engine is inert afterwards.
  // Idempotent.
  void Shutdown();

  // ---- commands ----
  void StartUpdate();
  void ProgramMcu();
  void ExchangeParameters();
  void DownloadDsp();
  void Close();

  // ---- the view state ----
  const Offers& CurrentOffers() const { return offers; }
  StatusColor StatusBarColor() const { return statusColor; }
  const QString& StatusText() const { return statusText; }
  const QString& StepCaption() const { return stepCaption; }
  const ProgressModel& Progress() const { return progress; }
  // The update under way (Phase::Idle when none), and the share of its phase done.
  const UpdateState& CurrentUpdate() const { return update; }
  Phase CurrentPhase() const { return update.phase; }
  double PhaseProgress() const { return phaseProgress; }
  // Whether a front end listens to hidLogLine. Any thread.
  bool HidLogListened() const;

  // ---- window-like state setters (update_engine.cpp); each emits its signal on a change ----
  void Disconnect();
  void SetStatusColor(StatusColor color);
  void SetPanel0(const QString& text);
  // Sets connectionState and tells the views.
  void SetConnectionState(ConnectionState state);
  void SetStepCaption(const QString& text);
  void Offer(bool Offers::*which, bool on);
  void SetProgressMaximum(int maximum);
  void SetProgressValue(int value);
  void ShowMessage(MessageDialogs::Kind kind, const QString& text);
  // An exception escaping a handler ends the update under way with the error of its step.
  void ShowException(const std::exception& e);
  void FormCreate();

  // ---- detection (detection.cpp) ----
  void ShowNoDevice();
  void FormWndProcDeviceChange();  // a device change of the system
  void HidCtlDeviceChange();
  bool HidCtlEnumerate(hid::HidDevice* device, int index);
  void HidCtlDeviceUnplug(hid::HidDevice* device);
  void tmUsbWaitTimer();
  void tmWaitDisconnectTimer();
  // A second Varnel device was reached while one is held: it is left alone, and the user is
  // told once which device the tool holds.
  void NoteOtherDevice(hid::HidDevice* device);
  // Varnel devices left alone because another was held, or because an update runs on another
  // port; forgotten when they leave.
  std::set<const hid::HidDevice*> otherDevices;
  bool otherUnitNoted = false;  // the user was told, during this update, which unit it is

  // ---- channel side (channel.cpp) ----
  // Commands to the running firmware go framed, the updater's packets raw. `answered` false: a
  // command the device never answers (the channel does not wait for it).
  bool SendCommand(const LCmd& command, PacketForm form, bool answered = true);
  // `arrival`: when the report reached the host, where known. Besides a closed gate, two things
  // drop a report: it arrived before the channel was opened, or, during the ISP, before the
  // request the gate waits for had been written (or that request has not been written yet).
  // The ISP's reply gate opens at its set time even when the engine was too busy to run the
  // tick first: a report that arrived after that time opens it. Such a report waited in the
  // queues while the engine was busy and cannot answer that request (the updater may repeat its
  // previous reply).
  // `latest`: the latest moment it can have reached the host (when the read took it, where the
  // handle cannot time reports as they come); `arrival` when not given. A report counts as
  // older than the channel only when it reached the host before the channel was opened for
  // certain. The gate of the ISP takes a report that came at its due time or later; one that
  // may have come before or after (read late) only when it differs from the last reply taken,
  // which the updater repeats until the next request reaches it.
  void HidCtlDeviceData(hid::HidDevice* device, std::uint8_t reportId, const std::uint8_t* data,
                        std::uint16_t size,
                        std::optional<std::chrono::steady_clock::time_point> arrival = std::nullopt,
                        std::optional<std::chrono::steady_clock::time_point> latest = std::nullopt);
  void HidCtlDeviceDataError(hid::HidDevice* device, std::uint32_t error);
  // Arms the ISP's reply gate for the request just handed to the channel: tmUsbWait ticks after
  // `gateMs`, when the gate opens.
  void ArmReplyGate(int gateMs);
  // The read thread's share of the reply gate: false for a report that the data handler would
  // drop because it reached the host before the ISP's gate was due.
  bool KeepReport(hid::HidDevice* device, std::chrono::steady_clock::time_point arrival) override;
  // Besides: a report that may have come before the gate was due (read late) and repeats the last
  // reply taken is dropped on the read thread too, so a backlog of such repeats drains at once.
  bool KeepTimedReport(hid::HidDevice* device, std::chrono::steady_clock::time_point arrival,
                       std::chrono::steady_clock::time_point latest, const std::uint8_t* report,
                       std::size_t length) override;
  // Read thread: when the gate is due (the epoch when it may drop nothing). Until then the read
  // thread leaves the reports the gate would drop in the queue.
  std::chrono::steady_clock::time_point ReportsWantedFrom(hid::HidDevice* device) override;
  // The gate drops nothing from now on on the read thread, also on one that pauses.
  void ClearReadGate();
  void OnRxPacket(const BSTM& packet);
  // Creates a channel bound to this engine in usbProc (stopping and destroying a held one first)
  // and starts it; true when it started.
  bool OpenChannel();
  // The channel of the run-mode commands (Mcu Prog, Security): a held one is reused as it is;
  // otherwise a new one is opened with the gate open and the run-mode wait. Keep-alive off.
  void UseRunModeChannel();
  // A HID log line, to whoever listens.
  void AppendHidLog(const QString& line);
  // The hex listing of `length` bytes of `bytes` from `baseAddress`, to whoever shows it.
  void ListImage(const std::uint8_t* bytes, std::int32_t length, std::uint32_t baseAddress);

  // ---- the bodies of the commands, run unguarded inside the engine's own handlers ----
  void BeginUpdate();               // automation.cpp
  void BeginParameterExchange();    // security.cpp
  // False when the download did not start (refused, no device, or no channel: then the update
  // has failed).
  bool BeginDspDownload();          // dsp.cpp

  // ---- MCU update (isp.cpp) ----
  void tmMcuProgTimer();
  void StartIspChannel();
  void SendIspStep();
  void OnIspReply(const LCmd& reply);
  // Loads the built-in HEX image; false (after the loader's message) when it did not load whole.
  bool LoadHexImage(std::uint32_t maxBytes);
  // The body of ProgramMcu (also run by StartUpdate); false when the update was refused before
  // anything was sent (payloads refused or the image did not load whole).
  bool StartMcuUpdate();

  // ---- security exchange (security.cpp) ----
  void OnParamReply(const LCmd& reply);
  void DeriveScrambleKey();

  // ---- DSP download (dsp.cpp) ----
  void tmDspProgramTimer();
  void BuildDspImage();
  void OnDspAck(const LCmd& reply);

  // ---- one-button update (automation.cpp) ----
  // The tick between two stages: DspDue starts the DSP download, ClosingDue the closing
  // exchange; in any other phase it does nothing.
  void tmRunStepTimer();
  void RunClosingExchange();  // the tick in ClosingDue
  void OnClosingReply();      // the device has answered the closing exchange
  // The data handler, for each report it hands to the channel while the closing exchange waits:
  // a framed reply that reached the host after the closing 0x12 was written (see
  // HidCtlDeviceData for `arrival` and `latest`) sets closingReplyArrived.
  void NoteClosingReport(const std::uint8_t* bytes, std::uint16_t size,
                         std::optional<std::chrono::steady_clock::time_point> arrival,
                         std::optional<std::chrono::steady_clock::time_point> latest);
  // A framed report that reached the host after the closing 0x12 was written has been handed to
  // the channel: the next framed reply the channel delivers, whatever its code, is the answer.
  bool closingReplyArrived = false;

  // ---- the update's phase (phase.cpp) ----
  // The one transition of the update: every change of phase goes through here. It binds the
  // update to the held unit when an MCU update starts and lets the unit go when the update
  // ends (Idle), starts the tick of DspDue and ClosingDue, and arms the deadline of `next`
  // (phase.cpp holds the table of the phases: each one's limit, its error, whether a departure
  // of the device interrupts it), counted from `deadlineFromMs` on. Entering the phase under
  // way again (the next ISP step) starts its deadline afresh.
  void EnterPhase(Phase next, int deadlineFromMs = 0);
  // Starts the deadline of the phase under way afresh (a record or an acknowledgement came).
  void RestartDeadline(int fromMs = 0);
  // The deadline of the phase ran out: the update ends with the phase's error.
  void tmDeadlineTimer();
  // The error that ends the update in `phase` (the ISP step's own in Phase::Isp; empty in
  // Idle), and whether the channel is kept then (an ISP step that keeps it).
  QString PhaseError(Phase phase, bool* keepChannel) const;
  // Sets the share of the phase done and tells the views.
  void SetPhaseProgress(double share);
  // The error text of the update step under way when the device must not leave (an ISP step
  // awaiting its reply, the parameter exchange, the DSP download, the closing exchange and the
  // ticks between them); empty when no step is under way or a departure is expected.
  QString InterruptedStepError() const;
  // Ends the update that failed: every workflow timer stopped, the channel released (or, with
  // `keepChannel`, only its gate closed), the automation reset, Start Program offered while a
  // device is held, and the error shown.
  void FailUpdate(const QString& text, bool keepChannel = false);
  // The device left while a step was under way: the update is ended as failed, the message shown
  // once the controller's scan has returned.
  void UpdateInterrupted(const QString& text);
  // What both of those do first: every workflow timer of the update stopped, the phase Idle.
  void AbandonUpdate();
  // Offers Start Program, and in run mode Mcu Prog and Dsp Prog, as the held device allows.
  void OfferNextUpdate();
  // The error dialog of the ISP step awaiting its reply, and whether the channel is released
  // before it.
  static const char* IspStepError(std::int32_t step, bool* disconnects);

  // Refuses to program a real device with the synthetic test payloads (error dialog); true
  // when programming may go on.
  bool PayloadsMayBeProgrammed();

  // ---- HID controller events and channel owner ----
  void OnDeviceChange() override { HidCtlDeviceChange(); }
  bool OnEnumerate(hid::HidDevice* device, int index) override {
    return HidCtlEnumerate(device, index);
  }
  void OnDeviceUnplug(hid::HidDevice* device) override { HidCtlDeviceUnplug(device); }
  void OnDeviceData(hid::HidDevice* device, std::uint8_t reportId, const std::uint8_t* bytes,
                    std::uint16_t size, std::chrono::steady_clock::time_point arrival,
                    std::chrono::steady_clock::time_point latest) override {
    // Only the held device feeds the channel.
    if (device != nullptr && device == hidDevice) {
      HidCtlDeviceData(device, reportId, bytes, size, arrival, latest);
    }
  }
  // Read thread: a report the gate dropped there goes to the transcript.
  void OnReportDropped(hid::HidDevice* device, const std::uint8_t* report, std::size_t length,
                       std::chrono::steady_clock::time_point arrival) override;
  // A report could not be written (posted by the writer thread): the step that waits for a
  // reply (or the DSP download) ends with its error at once instead of at its limit.
  void OnWriteFailed();
  void OnDeviceDataError(hid::HidDevice* device, std::uint32_t error) override {
    HidCtlDeviceDataError(device, error);
  }
  void OnSystemDeviceChange() override { FormWndProcDeviceChange(); }
  void OnDeviceOpenError(const hid::HidDeviceInfo& info, int error) override;
  void WriteReport(const std::uint8_t* data, std::int32_t length) override;
  void OnUsbPacket(const BSTM& packet, std::uint32_t elapsedMs) override;
  void OnUsbNotify(std::int32_t code, std::int32_t value) override;

 signals:
  void connectionChanged(varnel::engine::ConnectionState state);
  void deviceHeld(const varnel::engine::DeviceIdentity& identity);
  void deviceLeft(const varnel::engine::DeviceIdentity& identity);
  void offersChanged(const varnel::engine::Offers& offers);
  void statusColorChanged(varnel::engine::StatusColor color);
  void statusTextChanged(const QString& text);
  void progressRangeChanged(int minimum, int maximum);
  void progressValueChanged(int value);
  void stepCaptionChanged(const QString& text);
  void messageShown(varnel::engine::MessageDialogs::Kind kind, const QString& text);
  // A Varnel device could not be opened (its errno: EACCES or EPERM when access is denied,
  // EBUSY when another program holds it), after the engine has told the user as it does.
  void deviceOpenFailed(const varnel::hid::HidDeviceInfo& info, int error);
  void phaseChanged(const varnel::engine::UpdateState& update);
  void phaseProgressChanged(double share);
  void updateEnded(const varnel::engine::UpdateOutcome& outcome);
  void programOk();
  void dspDownloadEnded();
  void imageListed(const QString& listing);
  void hidLogLine(const QString& line);

 public:
  QTimer tmUsbWait;
  QTimer tmWaitDisconnect;
  QTimer tmMcuProg;
  QTimer tmDspProgram;
  QTimer tmRunStep;
  QTimer tmDeadline;  // the deadline of the phase under way

  // ---- state fields, zero at start ----
  hid::HidDevice* hidDevice = nullptr;
  ConnectionState connectionState = ConnectionState::None;
  std::unique_ptr<usb::LUsbProc> usbProc;
  // Which input reports reach the channel, with the read thread's and the writer thread's share.
  ReplyGate gate;
  // The last report of the running firmware the data handler passed on (user-interface thread).
  std::vector<std::uint8_t> lastRunReport;
  // Values of ispStep: which request of the updater's sequence was sent last and awaits its
  // reply. The field stays a plain integer, so it can be compared and set as a number too.
  enum IspStep : std::int32_t {
    kIspNotStarted = 0,        // from start-up until the first Disconnect or run-mode exchange
    kIspIdle = 1,              // no ISP step running (run-mode traffic)
    kIspConnect = 2,           // 0x80
    kIspSyncPackage = 3,       // 0x81
    kIspFirmwareVersion = 4,   // 0x82
    kIspDeviceId = 5,          // 0x83
    kIspReadConfig = 6,        // 0x84
    kIspSyncProgram = 7,       // 0x81 again, numbering from 1
    kIspStartProgram = 8,      // 0x85 with the first 48 image bytes
    kIspProgramData = 9,       // 0x00, one program packet
    kIspReset = 10,            // 0x86: no reply awaited, ispStep returns to kIspIdle at once
  };
  std::int32_t ispStep = kIspNotStarted;
  std::array<std::uint8_t, images::kImageBufferSize> imageBuffer{};
  std::int32_t imageLength = 0;
  std::int32_t packetNo = 0;
  std::int32_t progressCount = 0;
  std::uint32_t deviceId = 0;
  std::uint32_t config0 = 0;
  std::uint32_t config1 = 0;
  std::int32_t imageOffset = 0;
  std::uint32_t expectedChecksum = 0;
  std::array<std::uint8_t, device::kIspPacketBytes> ispPacket{};
  std::int32_t dspChunk = 0;
  std::int32_t dspChunkCount = 0;
  std::array<std::uint8_t, device::kParameterTableBytes> paramTable{};
  std::array<std::uint8_t, 8> keyRow{};
  std::uint32_t scrambleKey = 0;
  std::int32_t paramRound = 0;  // records taken in this exchange; the next one asked for
  // Which records (0 to 10) this exchange has taken; the key is derived once all have.
  std::bitset<11> paramArrived;
  // The limits of the phases' waits for the device (tests shorten them).
  PhaseLimits phaseLimits;
  bool closing = false;  // the engine is being shut down: unplug events only clear hidDevice

 private:
  // Runs a handler entered from the event loop; an exception it raises is shown, not passed on.
  void Guarded(const std::function<void()>& handler);
  void StopAllTimers();
  // Every change of hidDevice goes through here: the writer thread reads the mirror.
  void SetHidDevice(hid::HidDevice* device);
  std::atomic<hid::HidDevice*> writeDevice{nullptr};
  bool shutDown = false;
  bool openErrorShown = false;
  // What OnDeviceOpenError tells the user.
  void NoteOpenError(const hid::HidDeviceInfo& info, int error);

  // A line of the transcript, when there is one. Any thread.
  void Record(std::chrono::steady_clock::time_point at, const std::string& text) const;
  void Record(const std::string& text) const;

  EngineSetup setup;
  StatusColor statusColor = StatusColor::clBtnFace;
  QString statusText;
  QString stepCaption;
  ProgressModel progress;
  Offers offers;
  UpdateState update;
  double phaseProgress = 0;
  std::unique_ptr<hid::HidController> HidCtl;  // created last, destroyed first
};

}  // namespace varnel::engine
