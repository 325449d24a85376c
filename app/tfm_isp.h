// The main window of the updater. It owns everything that lives longer than one event: the HID
// controller, the held device (lent, not owned), the command channel, the image buffer, every
// workflow field and the timers that pace the workflows. Every handler runs on the user-interface
// thread, except WriteReport, which the channel's writer thread calls.
//
// The methods are split over several files by workflow:
//   tfm_isp.cpp     window, start-up, close, Disconnect, status texts
//   detection.cpp   device detection and the device timers
//   channel.cpp     WriteReport, SendCommand, the data events, OnRxPacket's common frame
//   diagnostics.cpp the two diagnostic windows, the HID log and the image listing
//   isp.cpp         the MCU update (Mcu Prog, the updater's ISP step machine)
//   security.cpp    the parameter exchange that yields the scramble key
//   dsp.cpp         the DSP program download
//   automation.cpp  the one-button update
#pragma once

#include <array>
#include <atomic>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QString>
#include <QStringList>
#include <QTimer>

#include "app/message_dialogs.h"
#include "hid/hid_controller.h"
#include "images/images.h"
#include "protocol/device.h"
#include "protocol/lcmd.h"
#include "usb/usb_owner.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QStatusBar;

namespace varnel::usb {
class LUsbProc;
}

namespace varnel::app {

class TfmHidData;
class TfmProgData;
class Transcript;

// What differs between the program, the demo and the tests; nothing else does.
struct TfmIspSetup {
  hid::HidBus* bus = nullptr;                   // the HID bus (hidapi or virtual)
  const images::ImageTables* tables = nullptr;  // the built-in payloads
  MessageDialogs* dialogs = nullptr;            // every message dialog goes here
  // False in the program on real devices when the tables are the synthetic test payloads:
  // then programming is refused with an error dialog and nothing is sent.
  bool allowSyntheticPayloads = true;
  // Where the reports written and received, the messages and the step captions are recorded as
  // they happen (the command line's --log); none by default. Must outlive the window.
  Transcript* transcript = nullptr;
};

class TfmIsp : public QMainWindow,
               public hid::HidControllerEvents,
               public usb::LUsbOwner {
  Q_OBJECT

 public:
  enum class StatusColor { clBtnFace, clRed };

  explicit TfmIsp(const TfmIspSetup& setup, QWidget* parent = nullptr);
  // Shuts down (if not done yet).
  ~TfmIsp() override;
  // Stops everything that runs beside the window, for good: its timers, the channel's writer
  // thread and the controller's read threads (joined), and no signal of the window or of its
  // controls reaches an observer any more. Call it before the window is destroyed, and from the
  // destructor of a subclass (whose overrides the threads call) before anything of the subclass
  // goes; the window is inert afterwards. Idempotent.
  void Shutdown();

  // ---- window, start-up and close (tfm_isp.cpp) ----
  void FormCreate();
  void FormClose();
  void Disconnect();
  void SetStatusColor(StatusColor color);
  StatusColor StatusBarColor() const { return statusColor; }
  void SetPanel0(const QString& text);
  // Writes the text alone; the window writes panel 1 through SetConnectionState.
  void SetPanel1(const QString& text);
  QString Panel0() const;
  QString Panel1() const;
  // What the window holds. Panel 1 shows it: "No Device" for None and Leaving, "Detect Run HID",
  // "Detect Update HID". The window's code reads connectionState, never the panel's text.
  enum class ConnectionState {
    None,     // no device held
    Run,      // the running firmware is held
    Update,   // the resident updater is held
    Leaving,  // the updater is still held after its final reset, about to leave
  };
  // Sets connectionState and writes its text into panel 1.
  void SetConnectionState(ConnectionState state);
  // The step caption: held by the status bar, never displayed.
  void SetStepCaption(const QString& text) { stepCaption = text; }
  const QString& StepCaption() const { return stepCaption; }
  void ShowMessage(MessageDialogs::Kind kind, const QString& text);
  // An exception escaping a handler is shown the way the application shows exceptions.
  void ShowException(const std::exception& e);

  // ---- detection (detection.cpp) ----
  void ShowNoDevice();
  void FormWndProcDeviceChange();  // the window's own device-change message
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
  // The unit under update: the port of the device held when Start Program or Mcu Prog started
  // the update (empty while none was held: the first unit taken is the one), kept until the
  // update ends (success, failure or abandon). Meanwhile only a device on that port is taken.
  std::optional<std::string> updatePort;
  bool otherUnitNoted = false;  // the user was told, during this update, which unit it is
  // Starts binding the update to the held unit's port; ends it.
  void BindUpdateToUnit();
  void EndUpdateBinding();

  // ---- channel side (channel.cpp) ----
  // Commands to the running firmware go framed, the updater's packets raw. `answered` false: a
  // command the device never answers (the channel does not wait for it).
  bool SendCommand(const LCmd& command, PacketForm form, bool answered = true);
  // `arrival`: when the report reached the host, where known. Besides a closed gate, two things
  // drop a report: it arrived before the channel was opened, or, during the ISP, before the
  // request the gate waits for had been written (or that request has not been written yet).
  // The ISP's reply gate opens at its set time even when the window was too busy to run the
  // tick first: a report that arrived after that time opens it. Such a report waited in the queues while the window
  // was busy and cannot answer that request (the updater may repeat its previous reply).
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
  // `gateMs`, and until then rxGateDueAt (and readGateDueNs) hold when it is due.
  void ArmReplyGate(int gateMs);
  // During the ISP: the earliest arrival of a report that may be the reply to the request the
  // gate waits for: the gate's interval after the request was armed and after it was written,
  // whichever is later. Empty while that request has not been written.
  std::optional<std::chrono::steady_clock::time_point> ReplyDueAt() const;
  // The read thread's share of the reply gate (see readGateDueNs): false for a report that the
  // data handler would drop because it reached the host before the ISP's gate was due.
  bool KeepReport(hid::HidDevice* device, std::chrono::steady_clock::time_point arrival) override;
  // Besides: a report that may have come before the gate was due (read late) and repeats the last
  // reply taken is dropped on the read thread too, so a backlog of such repeats drains at once.
  bool KeepTimedReport(hid::HidDevice* device, std::chrono::steady_clock::time_point arrival,
                       std::chrono::steady_clock::time_point latest, const std::uint8_t* report,
                       std::size_t length) override;
  // Whether `bytes` (after the report id) equal the last reply the ISP's gate took. Any thread.
  bool RepeatsLastReply(const std::uint8_t* bytes, std::size_t size) const;
  // Read thread: when the gate is due (the epoch when it may drop nothing). Until then the read
  // thread leaves the reports the gate would drop in the queue.
  std::chrono::steady_clock::time_point ReportsWantedFrom(hid::HidDevice* device) override;
  // The gate drops nothing from now on (readGateDueNs cleared), also on a read thread that pauses.
  void ClearReadGate();
  void OnRxPacket(const BSTM& packet);
  // Creates a channel bound to this window in usbProc (stopping and destroying a held one first)
  // and starts it; true when it started.
  bool OpenChannel();
  // The channel of the run-mode commands (Mcu Prog, Security): a held one is reused as it is;
  // otherwise a new one is opened with the gate open and a 5000 ms wait. Keep-alive off.
  void UseRunModeChannel();

  // ---- diagnostic windows (diagnostics.cpp) ----
  void Memory1Click();
  void HidData1Click();
  void AppendHidLog(const QString& line);
  // Whether a HID log line is seen by anyone: the log window is shown, or something listens to
  // hidLogLine. Any thread: the writer thread makes no line of a written report otherwise.
  bool HidLogListened() const;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void ListImage(const std::uint8_t* bytes, std::int32_t length, std::uint32_t baseAddress);

  // ---- MCU update (isp.cpp) ----
  void bnMcuProgramClick();
  void tmMcuProgTimer();
  void StartIspChannel();
  void SendIspStep();
  void OnIspReply(const LCmd& reply);
  // Loads the built-in HEX image; false (after the loader's message) when it did not load whole.
  bool LoadHexImage(std::uint32_t maxBytes);
  // The body of the Mcu Prog click (also run by Start Program); false when the update was
  // refused before anything was sent (payloads refused or the image did not load whole).
  bool StartMcuUpdate();

  // ---- security exchange (security.cpp) ----
  void bnSecurityClick();
  void OnParamReply(const LCmd& reply);
  void DeriveScrambleKey();

  // ---- DSP download (dsp.cpp) ----
  void bnDspPorgramClick();
  void tmDspProgramTimer();
  void BuildDspImage();
  void OnDspAck(const LCmd& reply);
  void tmDspStallTimer();
  // Ends the stall watch of a DSP download (its end, or another flow taking over the device).
  void StopDspStallWatch();
  bool dspDownloading = false;  // a DSP download awaits an acknowledgement (stall watch armed)

  // ---- one-button update (automation.cpp) ----
  void btnStartProgramClick();
  void tmRunStepTimer();
  void RunClosingExchange();  // the tick with runStep 1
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

  // ---- limits on the waits for the device, and the end of a failed update (automation.cpp) ----
  // What the window waits for from the device. Every wait has a limit (tmDeviceWait); one that
  // runs out ends the update with the error of the step that waited. The DSP download has its
  // own watch (tmDspStall).
  enum class DeviceWait {
    None,
    UpdaterArrival,  // the running firmware was told to reset into its updater
    IspReply,        // the reply to the ISP request of ispStep
    RunArrival,      // the updater was told to reset into the firmware
    SecurityReply,   // the next reply of the parameter exchange
    ClosingReply,    // the reply to the closing exchange
  };
  void ArmDeviceWait(DeviceWait what, int milliseconds);
  void EndDeviceWait();
  void tmDeviceWaitTimer();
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
  // What both of those do first: every wait and workflow timer of the update stopped, the
  // automation reset.
  void AbandonUpdate();
  // Enables Start Program, and in run mode Mcu Prog and Dsp Prog, as the held device allows.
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
  // For the demo's transcript and for tests; emitted on the user-interface thread.
  void panel1Changed(const QString& text);
  void hidLogLine(const QString& line);  // every log line, whether the log window shows it or not
  void dspDownloadEnded();               // the last chunk was acknowledged
  void programOk();                      // " Program OK !! " was shown and closed

 protected:
  void closeEvent(QCloseEvent* event) override;

 public:
  // ---- controls (public, like a form's published fields, so tests can look at them) ----
  QLabel* lbHidShow = nullptr;
  QPushButton* bnSecurity = nullptr;
  QPushButton* bnDspPorgram = nullptr;
  QPushButton* bnMcuProgram = nullptr;
  QPushButton* btnStartProgram = nullptr;
  QProgressBar* pbProgress = nullptr;
  QStatusBar* sbStatus = nullptr;
  QLabel* sbPanel0 = nullptr;
  QLabel* sbPanel1 = nullptr;
  QMenu* MainMenu1 = nullptr;
  QAction* Memory1 = nullptr;
  QAction* HidData1 = nullptr;
  QTimer tmUsbWait;
  QTimer tmWaitDisconnect;
  QTimer tmMcuProg;
  QTimer tmDspProgram;
  QTimer tmRunStep;
  QTimer tmDspStall;  // ends a DSP download that gets no acknowledgement for 10 s
  QTimer tmDeviceWait;  // the limit of the wait in deviceWait

  std::unique_ptr<TfmHidData> fmHidData;
  std::unique_ptr<TfmProgData> fmProgData;

  // ---- state fields, zero at start ----
  hid::HidDevice* hidDevice = nullptr;
  ConnectionState connectionState = ConnectionState::None;
  std::unique_ptr<usb::LUsbProc> usbProc;
  bool rxEnabled = false;  // the receive gate: reports reach the channel only while set
  std::chrono::steady_clock::time_point channelOpenedAt{};  // when OpenChannel last ran
  std::chrono::steady_clock::time_point rxGateDueAt{};      // when tmUsbWait is due to fire
  std::chrono::milliseconds rxGateInterval{0};              // the interval it was armed with
  // The report the ISP's gate took last on this channel: the updater repeats it until the next
  // request reaches it, so a report read late that equals it is no reply to that request.
  std::vector<std::uint8_t> lastReplyTaken;  // written under lastReplyMutex (read thread reads it)
  mutable std::mutex lastReplyMutex;
  // rxGateDueAt for the read thread (steady clock, ns), 0 when it may drop nothing: set as the
  // ISP arms its gate, cleared as a channel is opened or released. During the ISP the data
  // handler drops every report that reached the host before its gate was due, and the gate only
  // moves later until the channel goes; so a report older than this is dropped already on the
  // read thread, which then need not hand over, nor even read until shortly before the gate is
  // due, the copies a streaming updater sends meanwhile.
  std::atomic<std::int64_t> readGateDueNs{0};
  // When the writer thread last finished writing a report to the device (steady clock,
  // nanoseconds). The ISP sets it to the maximum as it hands a request to the channel, so no
  // report passes as the reply before the request has been written.
  std::atomic<std::int64_t> lastWriteNs{0};
  // When the writer thread last began to write a report (steady clock, ns): a device may answer
  // before the write call returns. The closing exchange sets it to the maximum as it hands the
  // 0x12 to the channel, so that only a reply to that write counts.
  std::atomic<std::int64_t> writeBeganNs{0};
  // The last report of the running firmware the data handler passed on (user-interface thread).
  std::vector<std::uint8_t> lastRunReport;
  // rxGateInterval for the writer thread (ns): a write moves readGateDueNs to its own time plus
  // this, when that is later.
  std::atomic<std::int64_t> gateIntervalNs{0};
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
  bool mcuUpdating = false;  // an MCU update was started and its updater has not appeared yet
  // Values of runStep, the stage of the one-button update: what is due next.
  enum RunStep : std::int32_t {
    kRunNone = 0,         // no automation running
    kRunClosingDue = 1,   // DSP download under way; the closing exchange follows it
    kRunDspDue = 2,       // security exchange finished; the DSP download is due
    kRunSecurityDue = 3,  // MCU update under way; the security exchange follows the return
  };
  std::int32_t runStep = kRunNone;
  DeviceWait deviceWait = DeviceWait::None;
  // Limits of the waits for the device, well above the longest sound wait: a reply of the
  // running firmware, or of the updater after the reply gate has opened; the device coming back
  // after a reset.
  std::int32_t replyLimitMs = 5000;
  std::int32_t returnLimitMs = 10000;
  bool closing = false;  // the window is being destroyed: unplug events only clear hidDevice

 private:
  // ---- window helpers (tfm_isp.cpp) ----
  // Runs a handler entered from the event loop; an exception it raises is shown, not passed on.
  void Guarded(const std::function<void()>& handler);
  void StopAllTimers();
  // Every change of hidDevice goes through here: the writer thread reads the mirror.
  void SetHidDevice(hid::HidDevice* device);
  std::atomic<hid::HidDevice*> writeDevice{nullptr};
  bool shutDown = false;
  bool openErrorShown = false;

  // ---- diagnostics helpers (diagnostics.cpp) ----
  // Log lines accepted while the log window was visible, added to its list together shortly
  // after (one list update per batch, not per report).
  void FlushHidLog();
  QStringList pendingHidLog;
  QTimer* hidLogFlush = nullptr;
  // fmHidData->isVisible() for the writer thread, kept by eventFilter.
  std::atomic<bool> hidLogShown{false};

  // A line of the transcript, when there is one. Any thread.
  void Record(std::chrono::steady_clock::time_point at, const std::string& text) const;
  void Record(const std::string& text) const;

  TfmIspSetup setup;
  StatusColor statusColor = StatusColor::clBtnFace;
  QString stepCaption;
  std::unique_ptr<hid::HidController> HidCtl;  // created last, destroyed first
};

}  // namespace varnel::app
