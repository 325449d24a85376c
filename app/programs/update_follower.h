// What the command line and the demo do alike with the engine: press a command once the engine
// offers it (a device held, no update under way), then follow that update to its outcome, with a
// progress line at each tenth of the MCU image and of the DSP download. Everything comes from the
// engine's signals and getters; the outcome is the engine's own.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <QMetaObject>

#include "engine/update_engine.h"

namespace varnel::app {

// Progress at each tenth: fed every position of a progress, says when a line is due.
class ProgressTenths {
 public:
  // The percentage to report (10, 20, ..., 100) when `value` of `maximum` has reached a tenth
  // not reported yet (the highest one when it passed several at once), otherwise 0. A value of
  // 0 starts over.
  int Update(long long value, long long maximum);

 private:
  int reported_ = 0;  // tenths
};

// Progress lines at each tenth of the MCU image (Phase::Isp) and of the DSP download
// (Phase::DspDownload), from the engine's phase progress.
class ProgressLines {
 public:
  struct Line {
    const char* what = nullptr;  // "mcu" or "dsp"; null when no line is due
    int percent = 0;
  };
  Line Update(engine::Phase phase, const engine::PhaseProgress& progress);

 private:
  ProgressTenths mcu_;
  ProgressTenths dsp_;
};

class UpdateFollower {
 public:
  using Offer = bool engine::Offers::*;
  struct Callbacks {
    // The engine offers the command with a device held: the press follows at once (the device
    // is the engine's HeldDevice()).
    std::function<void()> aboutToPress;
    // Gives the command (the engine's, or a window's button).
    std::function<void()> press;
    // "mcu" or "dsp", and 10, 20, ... 100.
    std::function<void(const char* what, int percent)> progress;
    // The pressed update's outcome.
    std::function<void(const engine::UpdateOutcome& outcome)> ended;
  };

  UpdateFollower(engine::UpdateEngine& engine, Offer offer, Callbacks callbacks);
  ~UpdateFollower();
  UpdateFollower(const UpdateFollower&) = delete;
  UpdateFollower& operator=(const UpdateFollower&) = delete;

  // Presses once the command is offered (at once when it is now). Ignored while armed or while
  // the pressed update runs.
  void Arm();
  // No press any more (an update already pressed is still followed to its outcome).
  void Disarm();
  bool Armed() const { return armed_; }
  // Between the press and the outcome.
  bool Running() const { return running_; }

 private:
  void TryPress();
  void Progress(const engine::PhaseProgress& progress);
  void Ended(const engine::UpdateOutcome& outcome);

  engine::UpdateEngine& engine_;
  Offer offer_;
  Callbacks callbacks_;
  bool armed_ = false;
  bool running_ = false;
  // The highest update number seen so far, and what it was when this follower pressed: only an
  // update numbered above that one is the pressed one.
  std::uint64_t seen_ = 0;
  std::uint64_t pressedAfter_ = 0;
  ProgressLines lines_;
  std::vector<QMetaObject::Connection> connections_;
};

}  // namespace varnel::app
