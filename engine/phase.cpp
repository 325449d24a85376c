// The update's phase: the one transition every change of phase goes through, the table of the
// phases (each one's deadline, its error, whether the device leaving interrupts it), and the end
// of an update that failed, so that unplugging and plugging the device in again (or just its
// return) and Start Program always complete the update.
#include <algorithm>
#include <cstddef>
#include <string>

#include <QLatin1String>
#include <QString>
#include <QTimer>

#include "engine/texts.h"
#include "engine/update_engine.h"

namespace varnel::engine {

namespace {

// Which of the limits of PhaseLimits a phase's deadline has.
enum class Limit { None, Reply, Return, DspStall };

struct PhaseRule {
  Phase phase;
  const char* name;
  Limit limit;
  // The error that ends the update in this phase: when its deadline runs out, when the device
  // leaves (where that interrupts it) and when a request cannot be written. Null for the ISP,
  // whose steps each have their own; empty for Idle.
  const char* error;
  // Whether the device leaving ends the update. It does not after a reset command: the device
  // leaves and comes back.
  bool departureInterrupts;
};

constexpr PhaseRule kPhaseRules[] = {
    {Phase::Idle, "Idle", Limit::None, "", false},
    {Phase::EnteringUpdater, "EnteringUpdater", Limit::Return, texts::kIspStartError, false},
    {Phase::Isp, "Isp", Limit::Reply, nullptr, true},
    {Phase::ReturningToFirmware, "ReturningToFirmware", Limit::Return, texts::kProgramEndError,
     false},
    {Phase::ParameterExchange, "ParameterExchange", Limit::Reply, texts::kDspProgramError, true},
    {Phase::DspDue, "DspDue", Limit::None, texts::kDspProgramError, true},
    {Phase::DspDownload, "DspDownload", Limit::DspStall, texts::kDspProgramError, true},
    {Phase::ClosingDue, "ClosingDue", Limit::None, texts::kProgramEndError, true},
    {Phase::Closing, "Closing", Limit::Reply, texts::kProgramEndError, true},
};

constexpr bool RowsInOrder() {
  for (std::size_t i = 0; i < std::size(kPhaseRules); ++i) {
    if (static_cast<std::size_t>(kPhaseRules[i].phase) != i) {
      return false;
    }
  }
  return std::size(kPhaseRules) == static_cast<std::size_t>(Phase::Closing) + 1;
}
static_assert(RowsInOrder(), "one row per phase, in the order of Phase");

const PhaseRule& RuleOf(Phase phase) {
  const auto index = static_cast<std::size_t>(phase);
  return index < std::size(kPhaseRules) ? kPhaseRules[index] : kPhaseRules[0];
}

}  // namespace

const char* PhaseName(Phase phase) { return RuleOf(phase).name; }

void UpdateEngine::EnterPhase(Phase next, int deadlineFromMs) {
  const UpdateState before = update;
  if (next == Phase::EnteringUpdater && before.phase != Phase::EnteringUpdater) {
    // From here to the end of the update, only this unit is taken back after its resets.
    update.unitPort = hidDevice != nullptr ? hidDevice->Port() : std::string();
    update.unitNode = hidDevice != nullptr ? hidDevice->Path() : std::string();
    otherUnitNoted = false;
  } else if (next == Phase::Idle) {
    update.unitPort.reset();
    update.unitNode.clear();
  }
  if (next != Phase::DspDownload) {
    update.closingFollows = false;
  } else if (before.phase != Phase::DspDownload) {
    update.closingFollows = before.phase == Phase::DspDue;
  }
  update.phase = next;
  update.ispStep = next == Phase::Isp ? ispStep : 0;

  if (next == Phase::DspDue || next == Phase::ClosingDue) {
    tmRunStep.start();
  }
  RestartDeadline(deadlineFromMs);
  if (update != before) {
    emit phaseChanged(update);
  }
  if (next != before.phase) {
    SetPhaseProgress(0);
  }
}

void UpdateEngine::RestartDeadline(int fromMs) {
  int limitMs = 0;
  switch (RuleOf(update.phase).limit) {
    case Limit::None:
      tmDeadline.stop();
      return;
    case Limit::Reply:
      limitMs = phaseLimits.replyMs;
      break;
    case Limit::Return:
      limitMs = phaseLimits.returnMs;
      break;
    case Limit::DspStall:
      limitMs = phaseLimits.dspStallMs;
      break;
  }
  tmDeadline.start(std::max(fromMs, 0) + limitMs);
}

QString UpdateEngine::PhaseError(Phase phase, bool* keepChannel) const {
  *keepChannel = false;
  const PhaseRule& rule = RuleOf(phase);
  if (rule.error != nullptr) {
    return QLatin1String(rule.error);
  }
  // As the step's bad reply: the same message, the same channel release.
  bool disconnects = false;
  const char* text = IspStepError(ispStep, &disconnects);
  *keepChannel = !disconnects;
  return text != nullptr ? QString(QLatin1String(text)) : QString();
}

void UpdateEngine::SetPhaseProgress(double share) {
  share = std::clamp(share, 0.0, 1.0);
  if (share == phaseProgress) {
    return;
  }
  phaseProgress = share;
  emit phaseProgressChanged(share);
}

void UpdateEngine::tmDeadlineTimer() {
  tmDeadline.stop();
  const Phase what = update.phase;
  bool keepChannel = false;
  const QString error = PhaseError(what, &keepChannel);
  if (error.isEmpty()) {
    return;  // nothing was awaited
  }
  if (what == Phase::ReturningToFirmware && hidDevice != nullptr &&
      connectionState == ConnectionState::Leaving) {
    // The MCU firmware was sent whole, but the updater never left after its reset: it is still
    // held, and shows as held, as when it is found (Start Program offered for a new attempt).
    SetConnectionState(ConnectionState::Update);
    Offer(&Offers::security, true);
    Offer(&Offers::dsp, false);
  }
  FailUpdate(error, keepChannel);
}

QString UpdateEngine::InterruptedStepError() const {
  if (!RuleOf(update.phase).departureInterrupts) {
    return {};  // no step under way, or the device was told to reset: it leaves and comes back
  }
  bool keepChannel = false;
  return PhaseError(update.phase, &keepChannel);
}

void UpdateEngine::AbandonUpdate() {
  for (QTimer* timer : {&tmUsbWait, &tmWaitDisconnect, &tmMcuProg, &tmDspProgram, &tmRunStep}) {
    timer->stop();
  }
  EnterPhase(Phase::Idle);
}

void UpdateEngine::FailUpdate(const QString& text, bool keepChannel) {
  AbandonUpdate();
  if (keepChannel) {
    gate.SetOpen(false);  // the step stays where it stopped; nothing more is taken as its reply
  } else {
    Disconnect();
  }
  OfferNextUpdate();
  ShowMessage(MessageDialogs::Kind::Error, text);
  emit updateEnded(UpdateOutcome{false, text});
}

void UpdateEngine::UpdateInterrupted(const QString& text) {
  AbandonUpdate();
  QTimer::singleShot(0, this, [this, text] {
    ShowMessage(MessageDialogs::Kind::Error, text);
    emit updateEnded(UpdateOutcome{false, text});
  });
}

void UpdateEngine::OfferNextUpdate() {
  if (hidDevice == nullptr) {
    return;  // detection offers it when a device comes
  }
  if (connectionState == ConnectionState::Run) {
    Offer(&Offers::start, true);
    Offer(&Offers::mcu, true);
    Offer(&Offers::dsp, true);
  } else if (connectionState == ConnectionState::Update) {
    Offer(&Offers::start, true);
  }
}

}  // namespace varnel::engine
