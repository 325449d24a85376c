/*
 * Waits for the engine to offer one chosen command, presses it once, and follows the resulting
 * update through the engine's signals. Arm or a change of offers leads to TryPress, which notes
 * the highest update number known before it calls the press callback. Progress and Ended ignore
 * signals while nothing pressed is running, and Ended also drops outcomes whose number is not
 * above the noted one.
 */
#include "app/programs/update_follower.h"

#include <algorithm>
#include <utility>

namespace varnel::app {

int ProgressTenths::Update(long long value, long long maximum) {
  if (value <= 0) {
    reported_ = 0;
    return 0;
  }
  if (maximum <= 0) {
    return 0;
  }
  // Division rounds down and the cap keeps the result at 10 or less: 370 of 1000 gives 3, reported
  // as 30; 390 then gives 3 again and reports nothing; 720 gives 7, so 70 comes next and 40 to 60
  // are skipped.
  const auto tenths = static_cast<int>(std::min(value, maximum) * 10 / maximum);
  if (tenths <= reported_) {
    return 0;
  }
  reported_ = tenths;
  return tenths * 10;
}

ProgressLines::Line ProgressLines::Update(engine::Phase phase,
                                         const engine::PhaseProgress& progress) {
  Line line;
  switch (phase) {
    case engine::Phase::Isp:
      line.what = "mcu";
      line.percent = mcu_.Update(progress.done, progress.total);
      break;
    case engine::Phase::DspDownload:
      line.what = "dsp";
      line.percent = dsp_.Update(progress.done, progress.total);
      break;
    default:
      // Between the two, the counts start over.
      mcu_.Update(0, 0);
      dsp_.Update(0, 0);
      break;
  }
  if (line.percent == 0) {
    line.what = nullptr;
  }
  return line;
}

UpdateFollower::UpdateFollower(engine::UpdateEngine& engine, Offer offer, Callbacks callbacks)
    : engine_(engine), offer_(offer), callbacks_(std::move(callbacks)) {
  using engine::UpdateEngine;
  connections_.push_back(QObject::connect(&engine_, &UpdateEngine::offersChanged,
                                          [this](const engine::Offers&) { TryPress(); }));
  connections_.push_back(
      QObject::connect(&engine_, &UpdateEngine::phaseChanged,
                       [this](const engine::UpdateState& s) { seen_ = std::max(seen_, s.id); }));
  connections_.push_back(
      QObject::connect(&engine_, &UpdateEngine::phaseProgressChanged,
                       [this](const engine::PhaseProgress& progress) { Progress(progress); }));
  connections_.push_back(
      QObject::connect(&engine_, &UpdateEngine::updateEnded,
                       [this](const engine::UpdateOutcome& outcome) { Ended(outcome); }));
}

UpdateFollower::~UpdateFollower() {
  // The lambdas capture this and were connected without a context object, so Qt would not drop
  // them when the follower dies before the engine.
  for (const QMetaObject::Connection& c : connections_) {
    QObject::disconnect(c);
  }
}

void UpdateFollower::Arm() {
  if (armed_ || running_) {
    return;
  }
  armed_ = true;
  TryPress();
}

void UpdateFollower::Disarm() { armed_ = false; }

void UpdateFollower::TryPress() {
  if (!armed_ || running_) {
    return;
  }
  // Offered means a device is held in a mode that takes the command and no update runs.
  if (!(engine_.CurrentOffers().*offer_) || !engine_.HeldDevice() ||
      engine_.CurrentPhase() != engine::Phase::Idle) {
    return;
  }
  // The state is set before the callbacks because press may deliver the outcome before it returns,
  // and Ended would discard it if running_ were still false.
  armed_ = false;
  running_ = true;
  pressedAfter_ = std::max(seen_, engine_.CurrentUpdate().id);
  lines_ = ProgressLines();
  if (callbacks_.aboutToPress) {
    callbacks_.aboutToPress();
  }
  if (running_ && callbacks_.press) {
    callbacks_.press();  // a command refused at once has reported its outcome already
  }
}

void UpdateFollower::Progress(const engine::PhaseProgress& progress) {
  if (!running_) {
    return;
  }
  const ProgressLines::Line line = lines_.Update(engine_.CurrentPhase(), progress);
  if (line.what != nullptr && callbacks_.progress) {
    callbacks_.progress(line.what, line.percent);
  }
}

void UpdateFollower::Ended(const engine::UpdateOutcome& outcome) {
  seen_ = std::max(seen_, outcome.id);
  if (!running_ || outcome.id <= pressedAfter_) {
    return;  // not the update this follower pressed (one that ran before, or ended late)
  }
  // Cleared before the callback so that the callback can call Arm again, which does nothing while
  // running_ is set.
  running_ = false;
  if (callbacks_.ended) {
    callbacks_.ended(outcome);
  }
}

}  // namespace varnel::app
