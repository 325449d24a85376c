// The updater's in-system-programming sequence, without I/O: no Qt, no timers, no threads. The
// engine asks it for each request, writes the request, and feeds it the reply; it answers with
// the next request, or with the step that failed and why.
//
// The sequence: Connect (0x80), Sync Package (0x81), Get Firmware Version (0x82), Get Device ID
// (0x83), Read Config (0x84), Sync Program (0x81 again, numbering from 1), Start Program (0x85
// with the image length and the first 48 image bytes), one program packet (0x00) per 56 image
// bytes that remain, then MCU Reset (0x86), which awaits no reply. Every request is 70 bytes
// (the first 64 reach the device) and every good reply echoes the byte sum of its request in its
// first four bytes (little-endian).
//
// Two things carry over from one sequence to the next, as the updater's pacing expects: the
// image offset reached by the previous sequence decides the reply gate of the steps before Start
// Program (20 ms in the first sequence, 200 ms after a completed one), and the caption shown after
// Get Device ID shows the configuration words of the previous sequence (zero at first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "protocol/lcmd.h"

namespace varnel::engine {

// The steps of the sequence, numbered as the tool has always numbered them.
enum IspStep : std::int32_t {
  kIspNotStarted = 0,       // no sequence has run yet
  kIspIdle = 1,             // no step awaits a reply
  kIspConnect = 2,          // 0x80
  kIspSyncPackage = 3,      // 0x81
  kIspFirmwareVersion = 4,  // 0x82
  kIspDeviceId = 5,         // 0x83
  kIspReadConfig = 6,       // 0x84
  kIspSyncProgram = 7,      // 0x81 again, numbering from 1
  kIspStartProgram = 8,     // 0x85 with the first 48 image bytes
  kIspProgramData = 9,      // 0x00, one program packet
  kIspReset = 10,           // 0x86: no reply awaited
};

// One request of the sequence.
struct IspRequest {
  std::int32_t step = kIspIdle;  // the step it belongs to (2 to 10)
  BSTM bytes;                    // the 70 bytes handed to the channel (raw form)
  std::uint32_t checksum = 0;    // the byte sum of `bytes`: what a good reply echoes
  // How long after the request is written its reply is due (the reply gate): 1000 ms after
  // Start Program, 20 ms while more than one program packet of image remains, 200 ms otherwise.
  // 0 for the reset.
  int gateMs = 0;
  bool awaitsReply = true;  // false for the reset: the updater resets and leaves
  // The step caption: "Connect", ..., "Mcu Programing " followed by the progress count,
  // "MCU Reset".
  std::string caption;
  // Program packets: the progress count ((packet number - 3) / 2), the value the progress bar
  // shows; the reset: 0. Empty for the other steps.
  std::optional<std::int32_t> progress;
};

// What a reply does.
struct IspResult {
  enum class Kind {
    Next,    // the reply was good: `next` is the request to send now
    Failed,  // the reply was bad: the sequence stops at `failedStep`
  };
  Kind kind = Kind::Failed;
  IspRequest next;
  // After the reply to Get Device ID: "Device ID : %08X, %08X, %08X" (the identity word just
  // read and the configuration words of the previous sequence), shown before the next caption.
  std::optional<std::string> note;
  // Kind::Failed: the step whose reply was bad, its error text (shown to the user as it stands)
  // and whether the channel is released before the error (Connect, Sync Package, Get Device ID)
  // or kept with the step where it stopped (the others).
  std::int32_t failedStep = 0;
  const char* error = nullptr;
  bool releasesChannel = false;
};

class IspSequence {
 public:
  // Starts a sequence at Connect for the first `length` bytes of `image` (a buffer of
  // `bufferSize` bytes that stays valid and unchanged until the sequence has ended). Returns the
  // Connect request. The packet number starts over; what carries over from the previous
  // sequence is said above.
  IspRequest Begin(const std::uint8_t* image, std::int32_t length, std::size_t bufferSize);

  // Whether `reply` echoes the checksum of the request awaited (its value, bytes 0 to 3).
  bool Echoes(const LCmd& reply) const;

  // The reply to the request awaited. A reply whose echo differs in any bit is bad; a reply too
  // short for the fields its step reads is bad too. After the last program packet's good reply
  // the next request is the reset, after which no step awaits a reply (AwaitedStep() is
  // kIspIdle). Must not be called while no step awaits a reply.
  IspResult OnReply(const LCmd& reply);

  // Ends the sequence where it is (a failure, the device gone, the update abandoned): no step
  // awaits a reply any more. What carries over to the next sequence is kept.
  void Stop();

  // The step whose reply is awaited (2 to 9), kIspIdle when none is, kIspNotStarted before the
  // first sequence.
  std::int32_t AwaitedStep() const;

  // The progress of the image: ProgressDone() of ProgressMaximum(). The maximum is the
  // progress bar's for the image, length / 56 + 1; done is the progress count of the last
  // program packet sent (0 before the first), and the maximum once the last program packet's
  // reply was good.
  std::int32_t ProgressDone() const;
  std::int32_t ProgressMaximum() const;

  // What the updater told about itself in this (or the last) sequence.
  std::uint32_t DeviceId() const;
  std::uint32_t Config0() const;
  std::uint32_t Config1() const;

  // The failure of `step` as a bad reply gives it: its error text and whether the channel is
  // released. For a step whose reply never comes (the engine's deadline), which the sequence
  // cannot see. `error` is null for a step that awaits no reply (idle, the reset).
  static IspResult StepFailure(std::int32_t step);

 private:
  // Builds the request of `step`, advancing the packet number and the image offset as the step
  // does, and makes it the one awaited.
  IspRequest Build(std::int32_t step);

  const std::uint8_t* image_ = nullptr;
  std::int32_t length_ = 0;
  std::size_t bufferSize_ = 0;
  std::int32_t awaited_ = kIspNotStarted;
  // The packet number as it travels on the wire: it advances modulo 2^32.
  std::uint32_t packetNo_ = 0;
  // How far the image has been sent. It carries over to the next sequence, whose steps before
  // Start Program take their reply gate from it.
  std::int64_t offset_ = 0;
  std::uint32_t checksum_ = 0;  // the byte sum of the request awaited
  std::int32_t progressDone_ = 0;
  std::int32_t progressMaximum_ = 0;
  std::uint32_t deviceId_ = 0;
  // Carry over: the caption after Get Device ID shows those of the previous sequence.
  std::uint32_t config0_ = 0;
  std::uint32_t config1_ = 0;
};

}  // namespace varnel::engine
