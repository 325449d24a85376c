// Every limit on a wait of the update, and the pacing between its steps, in one place. A wait
// that runs out ends the update with the error of the step that waited.
#pragma once

namespace varnel::engine::limits {

// ---- waits for the device ----
// A reply of the running firmware, or of the updater once its reply gate has opened; well above
// the longest sound wait.
inline constexpr int kReplyMs = 5000;
// The device back after a reset (into its updater, or from it into the new firmware).
inline constexpr int kReturnMs = 10000;
// An acknowledgement of the DSP download.
inline constexpr int kDspStallMs = 10000;

// ---- the channel's wait for a reply before its writer thread gives up on one ----
// (the writer thread's wait time-out and the channel's reply time-out; a request given up lets
// the queue and the keep-alive go on, so that no request waits for ever)
inline constexpr int kRunModeChannelWaitMs = 5000;  // the run-mode exchanges (Mcu Prog, Security)
inline constexpr int kDspChannelWaitMs = 10000;     // the DSP download
inline constexpr int kClosingChannelWaitMs = 500;   // the closing exchange and the keep-alive after it

// ---- the ISP's reply gate: how long after a request the updater's reply is due ----
inline constexpr int kGateAfterStartMs = 1000;   // Start Program: the updater prepares the flash
inline constexpr int kGateLastPacketsMs = 200;   // the last packets and the steps after an update
inline constexpr int kGateNextPacketMs = 20;     // while more than one packet of image remains

// An ISP reply that repeats the updater's previous reply but echoes the request (two requests
// that sum alike) is the answer only once this long has passed with no other reply.
inline constexpr int kRepeatConfirmMs = 200;

// ---- the port locks of other programs' updates ----
// A port seen locked by another program, with its unit gone, is looked at this often until it
// is found unlocked.
inline constexpr int kBusyPortCheckMs = 1000;
// An update whose port lock is busy tries again this often, 1 ms apart (another program's look
// at the lock holds it for a moment).
inline constexpr int kPortLockAttempts = 20;

// ---- pacing ----
inline constexpr int kTickMs = 100;                // the steps' timer ticks
// The channel is released this long after the updater's reset.
inline constexpr int kReleaseAfterResetMs = 500;

}  // namespace varnel::engine::limits
