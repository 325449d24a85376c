// The simulated Varnel device: its running firmware (framed commands) and its resident updater
// (raw 64-byte ISP requests) on the in-process virtual HID bus, with switchable faults. It is the
// peer of every end-to-end test, of the demo and of the benchmarks.
//
// The device runs on a thread of its own. Reports written by the tool reach it through the bus's
// write handler, which only queues them; the thread checks and answers them after the configured
// processing time, repeats updater replies (streaming style), leaves the bus and comes back
// under its other identity. Every reader below is thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::hid {
class VirtualBus;
}

namespace varnel::sim {

// The device's own USB identities and report size: the tool keeps its copies in protocol/, and
// these stay apart on purpose (see sim_wire.h).
inline constexpr std::uint16_t kVendorId = 0x0168;
inline constexpr std::uint16_t kRunProductId = 0x0821;      // running firmware
inline constexpr std::uint16_t kUpdaterProductId = 0x0904;  // resident updater
inline constexpr std::size_t kReportBytes = 64;             // data bytes of every report

// Where the device is: not on the bus (unplugged, or between leaving and coming back), running
// its firmware, or running its updater.
enum class Mode { Absent, Run, Updater };

// How the updater's replies reach the host.
//  Streaming: once a request is processed, its reply is repeated once per USB frame (1 ms)
//             until the next request arrives.
//  Single:    one reply per request, sent when processing ends.
enum class ReportStyle { Streaming, Single };

using Ms = std::chrono::milliseconds;

// Processing times of the updater, per kind of request.
struct UpdaterTiming {
  Ms step{2};      // 0x80 to 0x84
  Ms erase{600};   // 0x85: erase and first 48 bytes
  Ms data{2};      // 0x00 while more than 56 announced bytes remain after it
  Ms lastData{2};  // 0x00 for the last packets
  // Streaming: a few ms per packet, every time shorter than the host's wait after it.
  // Single: every time longer than the host's wait after that request, so the one reply is
  // not lost (waits of 20/200/1000 ms).
  static UpdaterTiming Defaults(ReportStyle style);
};

// The eleven parameter records as one table: records 0 to 9 of 50 bytes at 50 x r, record 10
// of 16 bytes at 500. Byte 0 (selector) and byte 2 (mask) of record 0 steer the key.
inline constexpr std::size_t kRecordBytes = 50;
inline constexpr std::size_t kLastRecordBytes = 16;
inline constexpr std::size_t kParameterTableBytes = 10 * kRecordBytes + kLastRecordBytes;  // 516
using ParameterTable = std::array<std::uint8_t, kParameterTableBytes>;

// Deterministic records with selector 13 and a key whose four bytes are all non-zero.
ParameterTable DefaultParameters();
// The scramble key the firmware derives from its records (least significant byte is applied
// to the first byte of each group of four). Table bytes beyond the 516 read as zero, so a
// selector above 31 still gives a defined key.
std::uint32_t DeriveKey(const ParameterTable& table);

struct SimConfig {
  ReportStyle style = ReportStyle::Streaming;
  // No processing time and no reply delay at all (benchmarks). Leave/return delays still
  // apply. Meant for the streaming style: a single reply sent at once precedes the host's wait.
  bool zeroLatency = false;
  bool startInUpdater = false;                // PlugIn() brings up the updater
  std::optional<UpdaterTiming> updaterTiming;  // empty: UpdaterTiming::Defaults(style)
  Ms runReplyDelay{1};                        // running firmware, per framed reply
  Ms repeatInterval{1};                       // streaming repeat period
  Ms leaveDelay{50};                          // reset command to leaving the bus
  Ms returnDelay{300};                        // leaving the bus to coming back
  ParameterTable parameters = DefaultParameters();
  std::uint32_t firmwareVersion = 0x00010702;  // updater reply to 0x82, bytes 8 to 11
  std::uint32_t deviceId = 0x1A2B0904;         // reply to 0x83, bytes 8 to 11
  std::uint32_t config0 = 0xFFFF3FA5;          // reply to 0x84, bytes 8 to 11
  std::uint32_t config1 = 0x00C0FFEE;          // reply to 0x84, bytes 12 to 15
  std::size_t mcuFlashBytes = 0x11000;         // start address + announced length must fit
  std::size_t dspMemoryBytes = 0x8000;         // 32 x chunk index + 32 must fit
  std::size_t logLimit = 200000;               // requests kept in the log (later ones counted)
  // The bus port it is plugged into (empty: one the bus gives it); it comes back on the same
  // port after each reset, as a unit does on its USB socket.
  std::string port;
};

struct Counters {
  std::uint64_t reports = 0;          // output reports received, any mode
  std::uint64_t framedCommands = 0;   // well-formed frames received by the firmware
  std::uint64_t badFrames = 0;        // reports the firmware ignored as malformed
  std::uint64_t updaterRequests = 0;  // reports received by the updater
  std::uint64_t programPackets = 0;   // accepted 0x00 packets
  std::uint64_t dspChunks = 0;        // accepted 0x53 chunks
  std::uint64_t replies = 0;          // replies sent (a streamed reply counts once)
  std::uint64_t repeats = 0;          // streamed repetitions of a reply
  std::uint64_t garbageReports = 0;
  std::uint64_t refusals = 0;
  std::uint64_t departures = 0;       // times the device left the bus
  std::uint64_t arrivals = 0;         // times the device appeared on the bus
  std::uint64_t droppedLogEntries = 0;
};

struct LoggedRequest {
  std::chrono::steady_clock::time_point time;  // when the report reached the device
  Mode mode = Mode::Absent;                     // the mode that received it
  std::vector<std::uint8_t> report;             // as written: report id first
};

struct Refusal {
  std::chrono::steady_clock::time_point time;
  Mode mode = Mode::Absent;
  std::string reason;
  std::vector<std::uint8_t> report;  // the report refused (empty for refusals of no report)
};

struct FaultInfo {
  std::string_view name;
  std::string_view arg;  // "" when the fault takes no argument
  std::string_view help;
};

class SimDevice {
 public:
  // The bus must outlive the device. The device starts unplugged; PlugIn() puts it on the bus.
  SimDevice(hid::VirtualBus& bus, SimConfig config = {});
  // Unplugs the device and joins its thread; nothing of it runs afterwards.
  ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Puts the device on the bus: as the updater if the configuration asks for it or the flash
  // holds an unfinished image, otherwise as the running firmware. Cancels a pending departure
  // or return. Nothing happens if it is on the bus already. Returns once it is listed.
  void PlugIn();
  // Pulls the device off the bus and cancels everything pending. Returns once it has left.
  void Unplug();

  // Switches a fault on: "NAME" or "NAME:ARG" (ARG decimal). False with *error set for an
  // unknown name or a bad argument. Allowed at any time.
  bool AddFault(std::string_view text, std::string* error);
  // Switches every fault off (a sound device, as after a repair).
  void ClearFaults();
  static std::span<const FaultInfo> FaultList();

  Mode CurrentMode() const;                   // as listed on the bus now
  std::string Path() const;                   // bus path while listed, else ""
  std::vector<std::uint8_t> McuFlash() const;  // the whole flash
  std::uint32_t AnnouncedLength() const;      // by the last 0x85
  std::uint32_t StartAddress() const;         // by the last 0x85
  std::uint32_t ReceivedLength() const;       // image bytes taken since the last 0x85
  std::vector<std::uint8_t> DspMemory() const;
  bool DspRunning() const;
  std::uint32_t DeviceKey() const;  // the key the firmware derived from its records
  Counters GetCounters() const;
  std::vector<LoggedRequest> RequestLog() const;
  // When each input report went to the bus (replies, their streamed copies, garbage), in order;
  // as many as the request log keeps.
  std::vector<std::chrono::steady_clock::time_point> PushTimes() const;
  std::vector<Refusal> Refusals() const;

  // Waits until pred() holds or the time-out ends; returns pred()'s last value. pred runs on the
  // calling thread without any lock of the device held, so it may call the readers above. It is
  // re-evaluated after every change of the device's state.
  bool WaitUntil(const std::function<bool()>& pred, Ms timeout) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace varnel::sim
