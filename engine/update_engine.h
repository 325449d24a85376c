// The update engine: everything an update is, without a widget. It finds the Varnel device on
// the HID bus and holds it, opens the command channel to it, loads the images and runs every step
// of an update, paced by its own timers. Front ends (the window, the command line, the demo) are
// views of it: they give it commands, read its getters and follow its signals. Nothing else of it
// is theirs.
//
// Setup (EngineSetup): the HID bus, the built-in payloads, the message dialogs, whether the
// synthetic test payloads may be programmed, a transcript, where its timers come from, and the
// USB ports whose units it sees (a station gives each unit an engine bound to its port).
//
// Commands (user-interface thread; each returns at once, the work goes on in the event loop):
//   StartUpdate()          the one-button update: the MCU firmware, the parameter exchange, the
//                          DSP program and the closing exchange, one after the other
//   ProgramMcu()           the MCU update (resets a running device into its updater); the rest
//                          of the one-button update follows it
//   ExchangeParameters()   the parameter exchange that yields the scramble key (run mode); the
//                          DSP download and the closing exchange follow it
//   DownloadDsp()          the DSP download alone, with the last key
//   Close()                ends the update under way (aborted), stops every timer and releases
//                          the channel: the window closes, or the command line gives up
//   Shutdown()             stops everything for good, threads joined (before destruction)
// A command given while another update runs supersedes it. CurrentOffers() says which of the
// first four make sense now (the buttons a window enables): it follows from what is held, in
// which mode, and the phase.
//
// Getters: CurrentOffers(), Connection(), HeldDevice(), DevicesPresent(), CurrentUpdate() and
// CurrentPhase(), CurrentPhaseProgress(), ProgrammingRefused(), and what a window shows:
// StatusBarColor(),
// StatusText(), StepCaption(), Progress().
//
// An update's life is one phase at a time, held with the unit under update (UpdateState):
//   Idle -> EnteringUpdater -> Isp (one ISP step after the other) -> ReturningToFirmware
//        -> ParameterExchange -> DspDue -> DspDownload -> ClosingDue -> Closing -> Finishing
//        -> Idle
// Start Program and Mcu Prog start at EnteringUpdater, Security at ParameterExchange, Dsp Prog
// at DspDownload (and ends there). PhaseTransitionAllowed() holds the allowed transitions; any
// phase may end in Idle. Every phase that waits for the device has a deadline and an error: the
// update fails with that error when the deadline runs out, when the device leaves during it (not
// after a reset: the device is meant to leave then) or when a request cannot be written.
//
// Every way out of a phase other than Idle (it succeeded, failed, was aborted or superseded)
// emits exactly one updateEnded with the outcome; so does a command refused before anything was
// sent (the payloads, the image, the unit's port locked by another program), from Idle.
//
// A unit under update belongs to its update, also while it is away for a reset: the update
// locks the unit's USB port (HidBus::LockPort) from its start to its outcome. A unit found on a
// port that another program or engine has locked is left alone, never opened (unitBusy, and the
// user is told once), until it has been unplugged.
//
// Signals (user-interface thread, in the order things happen):
//   connectionChanged   what is held: none, the running firmware, the updater, or the updater
//                       about to leave after its final reset; deviceHeld / deviceLeft carry the
//                       device's identity (node, port, mode) as it is taken and let go;
//                       devicesChanged: the Varnel devices present changed
//   offersChanged       the commands that make sense now
//   phaseChanged        the update's phase, the ISP step under way and the unit under update
//   phaseProgressChanged  how much of the phase is done (the MCU image in program packets, the
//                       parameter records, the DSP chunks acknowledged)
//   updateEnded         the outcome of an update: ok, failed, aborted or superseded; why; the
//                       phase and ISP step where it ended; the text shown to the user
//   messageShown        a message of a kind (plain, information, error) and its text, just
//                       before the message dialogs show it (the user closes a dialog before the
//                       engine goes on); a message is for the user, the outcome is updateEnded
//   deviceOpenFailed    a Varnel device could not be opened (its errno)
//   unitBusy            a unit on a port locked by another program's update was left alone
//   statusColorChanged, statusTextChanged, progressRangeChanged, progressValueChanged,
//   stepCaptionChanged  what the window's status bar and progress bar show (display only; the
//                       progress follows a progress bar's rules)
//   imageListed         the hex listing of the image just loaded (MCU image, DSP image)
//   hidLogLine          a line for each report written and taken ("W 00  80 00 ..."), made only
//                       while a view listens to it
//
// Threads: the engine lives on the user-interface thread; the channel's writer thread and the
// controller's read threads reach only its private adapters.
//
// The work is split over several files:
//   update_engine.cpp  construction, shutdown, the commands, the view state and its signals
//   phase.cpp          the phase table, the one transition, the outcome, the offers
//   detection.cpp      which device is held
//   channel.cpp        the channel, writing reports, the data events, the reply gate
//   isp.cpp            the MCU update around IspSequence (isp_sequence.h)
//   security.cpp       the parameter exchange around ParameterExchange (parameter_exchange.h)
//   dsp.cpp            the DSP download around DspDownload (dsp_download.h)
//   automation.cpp     the one-button update's stages after the MCU update, the closing exchange
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QString>

#include "engine/dsp_download.h"
#include "engine/isp_sequence.h"
#include "engine/message_dialogs.h"
#include "engine/parameter_exchange.h"
#include "engine/reply_gate.h"
#include "engine/timer_source.h"
#include "hid/hid_bus.h"
#include "images/images.h"
#include "protocol/lcmd.h"

namespace varnel::hid {
class HidController;
class HidDevice;
}  // namespace varnel::hid

namespace varnel::usb {
class LUsbOwner;
class LUsbProc;
}  // namespace varnel::usb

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
  // Where the engine's timers come from (Qt's precise timers when null). Must outlive it.
  TimerSource* timers = nullptr;
  // The USB ports ("1-1.2") whose devices the engine sees; empty: every port. A device on
  // another port is left alone without a word, as if it were not on the bus.
  std::vector<std::string> ports;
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
  bool operator==(const DeviceIdentity&) const = default;
};

// The commands that make sense now (the window's four buttons).
struct Offers {
  bool start = false;     // StartUpdate
  bool mcu = false;       // ProgramMcu
  bool security = false;  // ExchangeParameters
  bool dsp = false;       // DownloadDsp
  bool operator==(const Offers&) const = default;
};

// The phases of an update, in the order the one-button update goes through them.
enum class Phase {
  Idle,                 // no update under way
  EnteringUpdater,      // the device was told to reset into its updater (or the updater held is
                        // connected at the next tick): the engine waits for the updater
  Isp,                  // the updater's sequence: the request of the ISP step awaits its reply
  ReturningToFirmware,  // the updater was reset: the engine waits for the new firmware to run
  ParameterExchange,    // the running firmware is asked for the records of the scramble key
  DspDue,               // the key is in: the DSP download starts at the next tick
  DspDownload,          // the DSP program goes out chunk by chunk, each acknowledged
  ClosingDue,           // the download ended: the closing exchange starts at the next tick
  Closing,              // the closing exchange awaits the firmware's answer
  Finishing,            // the firmware answered: " Program OK !! " is shown and the last command
                        // goes out; the update has succeeded whatever happens now
};
// Its name, for logs and tests ("Isp", "DspDownload", ...).
const char* PhaseName(Phase phase);
// Whether an update may go from `from` to `to` (entering the same phase again is the next ISP
// step, or a deadline started afresh, only where allowed). Any phase may end in Idle.
bool PhaseTransitionAllowed(Phase from, Phase to);

// The update under way: its phase, the ISP step in Phase::Isp, and the unit it works on.
struct UpdateState {
  // The update's number in this engine (1, 2, ...; counted as each update starts), 0 in Idle.
  std::uint64_t id = 0;
  Phase phase = Phase::Idle;
  std::int32_t ispStep = 0;  // the ISP request awaiting its reply (Phase::Isp), 0 otherwise
  // The unit under update, from the start of an update to its end: the USB port of the device
  // held when it started (empty while none was held: the first unit taken is the one).
  // Meanwhile only a device on that port is taken. Unset in Idle.
  std::optional<std::string> unitPort;
  std::string unitNode;  // the node the unit was last held at (it changes with each reset)
  // Phase::DspDownload: the download is the one-button update's (begun from DspDue), and the
  // closing exchange follows it.
  bool closingFollows = false;
  bool operator==(const UpdateState&) const = default;
};

// How much of the phase under way is done: `done` of `total` (the MCU image's program packets,
// the parameter records, the DSP chunks acknowledged). Both 0 where a phase has no parts.
struct PhaseProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  double Share() const { return total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0; }
  bool operator==(const PhaseProgress&) const = default;
};

// How an update ended.
enum class OutcomeKind {
  Ok,          // it ran to its end
  Failed,      // a step failed, or the command was refused before anything was sent
  Aborted,     // Close() ended it
  Superseded,  // another command took over the device
};
// Why (None when it ended ok).
enum class EndReason {
  None,
  NoReply,      // no reply (or the device's return) within the phase's limit
  BadReply,     // a reply the step refuses
  DeviceLeft,   // the device left while a step needed it
  WriteFailed,  // a request could not be written to the device
  Refused,      // this build's payloads may not be programmed: nothing was sent
  BadImage,     // the built-in firmware image does not load whole: nothing was sent
  NoChannel,    // the command channel could not be started
  Permission,   // the unit came back at a node the user may not open (its limit ran out)
  InUse,        // the unit came back at a node another program holds (its limit ran out)
  Aborted,      // Close()
  Superseded,   // another command
  CannotOpen,   // (the command line's own result for a unit it could not open: never the engine's)
};
const char* OutcomeName(OutcomeKind kind);  // "ok", "failed", "aborted", "superseded"
const char* ReasonName(EndReason reason);   // "none", "no-reply", "bad-reply", "device-left", ...

// What the updater told about itself during an update's ISP sequence.
struct UpdaterIdentity {
  std::uint32_t deviceId = 0;
  std::uint32_t config0 = 0;
  std::uint32_t config1 = 0;
  bool operator==(const UpdaterIdentity&) const = default;
};

struct UpdateOutcome {
  // The number of the update it ends (UpdateState::id); a command refused from Idle gets a
  // number of its own.
  std::uint64_t id = 0;
  OutcomeKind kind = OutcomeKind::Failed;
  EndReason reason = EndReason::None;
  Phase phase = Phase::Idle;  // the phase it ended in (Idle: refused before it began)
  std::int32_t ispStep = 0;   // the ISP step under way when it ended in Phase::Isp, 0 otherwise
  QString text;               // the message shown for it, empty when none was
  std::string unitPort;       // the unit it worked on, as far as known
  std::string unitNode;
  // Set once the updater answered Get Device ID and Read Config in this update.
  std::optional<UpdaterIdentity> updater;
  bool ok() const { return kind == OutcomeKind::Ok; }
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

class UpdateEngine : public QObject {
  Q_OBJECT

 public:
  explicit UpdateEngine(const EngineSetup& setup, QObject* parent = nullptr);
  // Shuts down (if not done yet).
  ~UpdateEngine() override;
  UpdateEngine(const UpdateEngine&) = delete;
  UpdateEngine& operator=(const UpdateEngine&) = delete;
  // Stops everything that runs beside the engine, for good: its timers, the channel's writer
  // thread and the controller's read threads (joined); no signal reaches a view any more. Call it
  // before the engine is destroyed; the engine is inert afterwards. Idempotent.
  void Shutdown();

  // ---- commands ----
  void StartUpdate();
  void ProgramMcu();
  void ExchangeParameters();
  void DownloadDsp();
  void Close();

  // ---- getters ----
  Offers CurrentOffers() const { return offers_; }
  ConnectionState Connection() const { return connection_; }
  // The device held, if any.
  std::optional<DeviceIdentity> HeldDevice() const;
  // Every Varnel device on the bus as the last scan found it, held or not (in list order).
  const std::vector<DeviceIdentity>& DevicesPresent() const { return present_; }
  const UpdateState& CurrentUpdate() const { return update_; }
  Phase CurrentPhase() const { return update_.phase; }
  PhaseProgress CurrentPhaseProgress() const { return phaseProgress_; }
  // Whether this build's payloads are refused (a real bus with the synthetic test payloads):
  // every update command then ends at once, refused, and sends nothing.
  bool ProgrammingRefused() const;
  StatusColor StatusBarColor() const { return statusColor_; }
  const QString& StatusText() const { return statusText_; }
  const QString& StepCaption() const { return stepCaption_; }
  const ProgressModel& Progress() const { return progress_; }

 signals:
  void connectionChanged(varnel::engine::ConnectionState state);
  void deviceHeld(const varnel::engine::DeviceIdentity& identity);
  void deviceLeft(const varnel::engine::DeviceIdentity& identity);
  // DevicesPresent() changed.
  void devicesChanged();
  void offersChanged(const varnel::engine::Offers& offers);
  void phaseChanged(const varnel::engine::UpdateState& update);
  void phaseProgressChanged(const varnel::engine::PhaseProgress& progress);
  void updateEnded(const varnel::engine::UpdateOutcome& outcome);
  void messageShown(varnel::engine::MessageDialogs::Kind kind, const QString& text);
  // A Varnel device could not be opened (its errno: EACCES or EPERM when access is denied,
  // EBUSY when another program holds it), after the engine has told the user as it does.
  void deviceOpenFailed(const varnel::hid::HidDeviceInfo& info, int error);
  // A unit was found on a USB port that another program (or another engine) has locked for
  // its update: it is left alone, nothing is written to it, until it has been unplugged. Once
  // per unit, after the engine has told the user.
  void unitBusy(const varnel::engine::DeviceIdentity& identity);
  void statusColorChanged(varnel::engine::StatusColor color);
  void statusTextChanged(const QString& text);
  void progressRangeChanged(int minimum, int maximum);
  void progressValueChanged(int value);
  void stepCaptionChanged(const QString& text);
  void imageListed(const QString& listing);
  void hidLogLine(const QString& line);

 private:
  class ControllerAdapter;
  class ChannelAdapter;
  friend class ControllerAdapter;
  friend class ChannelAdapter;

  usb::LUsbOwner* ChannelOwner() const;  // update_engine.cpp

  // What the ISP channel of the updater and the run-mode channel of the firmware differ in.
  enum class ChannelKind { None, RunMode, Updater };

  // ---- update_engine.cpp ----
  // Runs a handler entered from the event loop; an exception it raises ends the step under way.
  void Guarded(const std::function<void()>& handler);
  void ShowException(const std::exception& e);
  void StopAllTimers();
  // Releases the channel: the channel and its writer thread stopped, the gate closed, the idle
  // look (grey, "Disconnect", progress 0).
  void Disconnect();
  void SetStatusColor(StatusColor color);
  void SetPanel0(const QString& text);
  void SetConnectionState(ConnectionState state);
  void SetStepCaption(const QString& text);
  void SetProgressMaximum(int maximum);
  void SetProgressValue(int value);
  void ShowMessage(MessageDialogs::Kind kind, const QString& text);
  void ListImage(const std::uint8_t* bytes, std::int32_t length, std::uint32_t baseAddress);
  // Every change of the held device goes through here: the writer thread reads the mirror.
  void SetHidDevice(hid::HidDevice* device);
  const images::ImageTables& Tables() const;
  // Refuses to program a real device with the synthetic test payloads (error dialog); true
  // when programming may go on.
  bool PayloadsMayBeProgrammed();
  // A line of the transcript, when there is one. Any thread.
  void Record(std::chrono::steady_clock::time_point at, const std::string& text) const;
  bool HidLogListened() const;  // any thread

  // ---- phase.cpp ----
  // The one transition of the update's phase (never to Idle: see EndUpdate). It binds the
  // update to the held unit when an MCU update starts, starts the tick of DspDue and ClosingDue,
  // and arms the phase's deadline counted from `deadlineFromMs` on.
  void EnterPhase(Phase next, int deadlineFromMs = 0);
  // The one way back to Idle and the one place updateEnded is emitted: every workflow timer
  // stopped, the phase Idle, the unit let go, the channel released if asked, the offers
  // refreshed; then a failure's error shown (unless it was) and updateEnded. From Idle (a
  // command refused before anything was sent) only the outcome is reported.
  struct EndHow {
    bool deferred = false;        // report once the controller's scan has returned
    bool releaseChannel = false;  // release the channel (Disconnect) as the update ends
    bool shown = false;           // `text` has been shown already
  };
  void EndUpdate(OutcomeKind kind, EndReason reason, const QString& text, EndHow how);
  void EndUpdate(OutcomeKind kind, EndReason reason, const QString& text);
  // A step failed: the update ends with `text` shown. The channel is released first, or with
  // `keepChannel` only its gate closed (an ISP step that keeps it).
  void FailUpdate(const QString& text, EndReason reason, bool keepChannel = false);
  // Ends the update under way, if any, as superseded by the command about to start.
  void SupersedeUpdate();
  // The held unit came back (after a reset, at a new node): the update follows it.
  void UnitHeld(const hid::HidDevice& device);
  // A command about to start an update from Idle with a device held locks the device's USB
  // port; false when another holder has it: the command then ends at once, refused (in use),
  // with nothing sent.
  bool BindUnitPort();
  void RestartDeadline(int fromMs = 0);
  void tmDeadlineTimer();
  // The error that ends the update in the phase under way (the ISP step's own in Phase::Isp;
  // empty in Idle), and whether the channel is kept then.
  QString PhaseError(bool* keepChannel) const;
  // Whether the device leaving ends the update now (a step needs it; not after a reset).
  bool DepartureInterrupts() const;
  // Whether a request that cannot be written ends the update now (a reply is awaited).
  bool WriteFailureEnds() const;
  // Whether a read that fails because the device has gone is expected now (it resets).
  bool DepartureExpected() const;
  // Whether the update has succeeded already (Finishing): any way out of it is ok.
  bool UpdateSucceeded() const;
  void SetPhaseProgress(std::int64_t done, std::int64_t total);
  // The offers, worked out from the connection, the phase and the device held.
  void RefreshOffers();

  // ---- detection.cpp ----
  void ShowNoDevice();
  void FormWndProcDeviceChange();
  void HidCtlDeviceChange();
  bool HidCtlEnumerate(hid::HidDevice* device, int index);
  void HidCtlDeviceUnplug(hid::HidDevice* device);
  void NoteOtherDevice(hid::HidDevice* device);
  void NoteOpenError(const hid::HidDeviceInfo& info, int error);  // told once the scan returned
  void TellOpenError(const std::string& path, int error);
  void OnDeviceOpenError(const hid::HidDeviceInfo& info, int error);
  // Whether a device on `port` belongs to the update under way (or no update is bound).
  bool PortOfTheUnit(const std::string& port) const;
  // Whether `device` may be taken as far as the port locks go: its port is not locked by
  // another program or engine (a look that takes the lock for a moment), and was not when a
  // unit on it was last seen. A unit on a locked port is noted (once) and left alone.
  bool PortFree(hid::HidDevice* device);
  // The ports seen locked by another holder are looked at again every second: one found with
  // no Varnel device on it and unlocked is free again.
  void tmBusyPortsTimer();
  // The unit's port lock for the update under way, taken as the update binds its unit; false
  // (the update then ends refused) when another holder has it.
  bool LockUnitPort(const hid::HidDevice& device);
  // Whether another holder has the port `info` names locked now: a look that takes the lock
  // and lets it go at once (a bus with no lock to be had counts as free).
  bool PortLockedElsewhere(const hid::HidDeviceInfo& info);
  // What the user is told of a unit another program is updating: its node and its port.
  static QString BeingUpdatedText(const hid::HidDevice& device);

  // ---- channel.cpp ----
  // Opens a fresh channel of `kind` (a held one stopped first); false when it did not start
  // (then none is held).
  bool OpenChannel(ChannelKind kind);
  // Sends an encoded packet; `answered` false: the device never answers it.
  bool SendBytes(const BSTM& bytes, bool answered = true);
  bool SendCommand(const LCmd& command, PacketForm form, bool answered = true);
  void Record(const std::string& text) const;  // now, any thread
  void HidCtlDeviceData(hid::HidDevice* device, std::uint8_t reportId, const std::uint8_t* data,
                        std::uint16_t size,
                        std::optional<std::chrono::steady_clock::time_point> arrival,
                        std::optional<std::chrono::steady_clock::time_point> latest);
  void HidCtlDeviceDataError(hid::HidDevice* device, std::uint32_t error);
  // Arms the ISP's reply gate for the request just handed to the channel: it opens with the
  // first report that came `gateMs` or later after the request (and after its write).
  void ArmReplyGate(int gateMs);
  void OpenReplyGate();
  // The report the read thread let through as the reply was not it: the read thread wants
  // reports from the reply's due time again.
  void ReopenReadShare();
  void ClearReadGate();
  void OnRxPacket(const BSTM& packet);
  void OnWriteFailed();
  // The channel gave up on a request that got no reply within its limit.
  void OnReplyTimedOut();
  void AppendHidLog(const QString& line);
  // Writer thread: one packet as one HID output report.
  void WriteReport(const std::uint8_t* packet, std::int32_t length);
  // Read thread: a report the gate dropped there goes to the transcript.
  void OnReportDropped(const std::uint8_t* report, std::size_t length,
                       std::chrono::steady_clock::time_point arrival);

  // ---- isp.cpp ----
  bool LoadHexImage(std::uint32_t maxBytes, EndReason* reason, QString* text);
  bool StartMcuUpdate();
  void tmMcuProgTimer();
  void StartIspChannel();
  void SendIspRequest(const IspRequest& request);
  void OnIspReply(const LCmd& reply);
  void TakeIspReply(const LCmd& reply);
  void tmRepeatTimer();
  void tmWaitDisconnectTimer();

  // ---- security.cpp ----
  void BeginParameterExchange();
  void OnParamReply(const LCmd& reply);

  // ---- dsp.cpp ----
  bool BeginDspDownload();
  void tmDspProgramTimer();
  void OnDspAck(const LCmd& reply);

  // ---- automation.cpp ----
  void BeginUpdate();
  void tmRunStepTimer();
  void RunClosingExchange();
  void NoteClosingReport(const std::uint8_t* bytes, std::uint16_t size,
                         std::optional<std::chrono::steady_clock::time_point> arrival,
                         std::optional<std::chrono::steady_clock::time_point> latest);
  void OnClosingReply();
  // Finishing: the last command has been written (or cannot be any more): the update is ok.
  void FinishUpdate();

  // ---- state ----
  EngineSetup setup_;
  std::unique_ptr<ControllerAdapter> controllerEvents_;
  std::unique_ptr<ChannelAdapter> channelOwner_;

  // The timers, each one-shot: the release after the updater's reset, the wait for the
  // updater, the DSP download's start, the stages' tick, the phase's deadline, and the wait
  // after an ISP reply that repeats the previous one.
  std::unique_ptr<EngineTimer> tmWaitDisconnect;
  std::unique_ptr<EngineTimer> tmMcuProg;
  std::unique_ptr<EngineTimer> tmDspProgram;
  std::unique_ptr<EngineTimer> tmRunStep;
  std::unique_ptr<EngineTimer> tmDeadline;
  // An ISP reply that repeats the previous one and echoes the request: the answer once this
  // runs out with no other reply (see OnIspReply).
  std::unique_ptr<EngineTimer> tmRepeat;
  std::optional<LCmd> heldRepeat_;

  hid::HidDevice* hidDevice_ = nullptr;
  std::atomic<hid::HidDevice*> writeDevice_{nullptr};  // the writer thread's mirror
  ConnectionState connection_ = ConnectionState::None;
  std::unique_ptr<usb::LUsbProc> usbProc_;
  ChannelKind channelKind_ = ChannelKind::None;
  ReplyGate gate_;
  // The ISP's gate is armed and has not opened yet: a report that came at or after its due time
  // opens it.
  bool gateOpensAtDue_ = false;
  std::vector<std::uint8_t> lastRunReport_;  // the last firmware report passed on

  UpdateState update_;
  std::uint64_t updatesStarted_ = 0;
  PhaseProgress phaseProgress_;
  std::optional<UpdaterIdentity> updaterSeen_;  // in this update
  // The last open error of the unit's port during a wait for its return (EACCES, EBUSY), 0 when
  // none: a wait that runs out says why.
  int unitOpenError_ = 0;
  std::string unitOpenErrorPath_;

  IspSequence isp_;
  ParameterExchange exchange_;
  DspDownload dsp_;
  std::array<std::uint8_t, images::kImageBufferSize> imageBuffer_{};
  std::int32_t imageLength_ = 0;
  std::uint32_t scrambleKey_ = 0;
  // The closing exchange: a framed report that came after the closing 0x12 was written has been
  // handed to the channel (the next framed reply it delivers is the answer).
  bool closingReplyArrived_ = false;
  // Finishing: the writer thread is to tell when the last command (code 4) has been written.
  std::atomic<bool> finalWritePending_{false};
  const BSTM finalCommand_;  // that command as written (set once, read on the writer thread)

  std::vector<DeviceIdentity> present_;  // DevicesPresent()
  std::vector<DeviceIdentity> listing_;  // the scan under way
  // Varnel devices left alone because another was held, or because an update runs on another
  // port; forgotten when they leave.
  std::set<const hid::HidDevice*> otherDevices_;
  // The update's lock of its unit's USB port, from binding to the outcome.
  std::unique_ptr<hid::HidPortLock> portLock_;
  // USB ports seen locked by another program or engine, with a unit on them: their units are
  // left alone until the port is found empty and unlocked (a check every second while any is
  // listed).
  std::set<std::string> busyPorts_;
  std::unique_ptr<EngineTimer> tmBusyPorts;
  bool otherUnitNoted_ = false;  // the user was told, during this update, which unit it is
  bool openErrorShown_ = false;

  StatusColor statusColor_ = StatusColor::clBtnFace;
  QString statusText_;
  QString stepCaption_;
  ProgressModel progress_;
  Offers offers_;
  bool closing_ = false;   // shutting down: unplug events only clear the device
  bool shutDown_ = false;
  std::unique_ptr<hid::HidController> HidCtl;  // created last, destroyed first
};

}  // namespace varnel::engine

Q_DECLARE_METATYPE(varnel::engine::UpdateOutcome)
Q_DECLARE_METATYPE(varnel::engine::UpdateState)
Q_DECLARE_METATYPE(varnel::engine::PhaseProgress)
