// The update's phase: the table of the phases (each one's deadline, its error, what the device
// leaving means, whether a write that fails ends it, the phases it may go on to), the one
// transition every change of phase goes through, the one way back to Idle with the update's
// outcome, and the offers that follow from the phase, the connection and the device held.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include <QLatin1String>
#include <QString>
#include <QTimer>

#include "engine/limits.h"
#include "engine/texts.h"
#include "engine/update_engine.h"
#include "hid/hid_controller.h"
#include "usb/lusb_proc.h"

namespace varnel::engine {

namespace {

// Which limit a phase's deadline has.
enum class Limit { None, Reply, Return, DspStall };

// What the device leaving means in a phase.
enum class Departure {
  Nothing,   // no update: nothing
  Expected,  // the device was told to reset: it leaves and comes back
  Fails,     // a step needs the device: the update fails with the phase's error
  Succeeds,  // the update has succeeded already: it ends ok
};

constexpr unsigned Bit(Phase phase) { return 1u << static_cast<unsigned>(phase); }

struct PhaseRule {
  Phase phase;
  const char* name;
  Limit limit;
  // The error that ends the update in this phase: when its deadline runs out, when the device
  // leaves (where that fails it) and when a request cannot be written. Null for the ISP, whose
  // steps each have their own; empty where nothing is awaited.
  const char* error;
  Departure departure;
  // A reply is awaited: a request that cannot be written ends the update at once.
  bool awaitsReply;
  // The stages' tick starts as the phase is entered (its tick starts what is due).
  bool ticks;
  // The phases it may go on to (besides Idle, which every phase may end in).
  unsigned next;
};

constexpr PhaseRule kPhaseRules[] = {
    {Phase::Idle, "Idle", Limit::None, "", Departure::Nothing, false, false,
     Bit(Phase::EnteringUpdater) | Bit(Phase::ParameterExchange) | Bit(Phase::DspDownload)},
    {Phase::EnteringUpdater, "EnteringUpdater", Limit::Return, texts::kIspStartError,
     Departure::Expected, false, false, Bit(Phase::Isp)},
    {Phase::Isp, "Isp", Limit::Reply, nullptr, Departure::Fails, true, false,
     Bit(Phase::Isp) | Bit(Phase::ReturningToFirmware)},
    {Phase::ReturningToFirmware, "ReturningToFirmware", Limit::Return, texts::kProgramEndError,
     Departure::Expected, false, false, Bit(Phase::ParameterExchange)},
    {Phase::ParameterExchange, "ParameterExchange", Limit::Reply, texts::kDspProgramError,
     Departure::Fails, true, false, Bit(Phase::DspDue)},
    {Phase::DspDue, "DspDue", Limit::None, texts::kDspProgramError, Departure::Fails, false, true,
     Bit(Phase::DspDownload)},
    {Phase::DspDownload, "DspDownload", Limit::DspStall, texts::kDspProgramError, Departure::Fails,
     true, false, Bit(Phase::ClosingDue)},
    {Phase::ClosingDue, "ClosingDue", Limit::None, texts::kProgramEndError, Departure::Fails, false,
     true, Bit(Phase::Closing)},
    {Phase::Closing, "Closing", Limit::Reply, texts::kProgramEndError, Departure::Fails, true,
     false, Bit(Phase::Finishing)},
    // " Program OK !! " is shown (for as long as the user takes to close it), then the last
    // command goes out; its write always returns. Nothing fails any more.
    {Phase::Finishing, "Finishing", Limit::None, "", Departure::Succeeds, false, false, 0},
};

constexpr bool RowsInOrder() {
  for (std::size_t i = 0; i < std::size(kPhaseRules); ++i) {
    if (static_cast<std::size_t>(kPhaseRules[i].phase) != i) {
      return false;
    }
  }
  return std::size(kPhaseRules) == static_cast<std::size_t>(Phase::Finishing) + 1;
}
static_assert(RowsInOrder(), "one row per phase, in the order of Phase");

const PhaseRule& RuleOf(Phase phase) {
  const auto index = static_cast<std::size_t>(phase);
  return index < std::size(kPhaseRules) ? kPhaseRules[index] : kPhaseRules[0];
}

}  // namespace

const char* PhaseName(Phase phase) { return RuleOf(phase).name; }

bool PhaseTransitionAllowed(Phase from, Phase to) {
  if (to == Phase::Idle) {
    return from != Phase::Idle;
  }
  return (RuleOf(from).next & Bit(to)) != 0;
}

const char* OutcomeName(OutcomeKind kind) {
  switch (kind) {
    case OutcomeKind::Ok:
      return "ok";
    case OutcomeKind::Failed:
      return "failed";
    case OutcomeKind::Aborted:
      return "aborted";
    case OutcomeKind::Superseded:
      return "superseded";
  }
  return "failed";
}

const char* ReasonName(EndReason reason) {
  switch (reason) {
    case EndReason::None:
      return "none";
    case EndReason::NoReply:
      return "no-reply";
    case EndReason::BadReply:
      return "bad-reply";
    case EndReason::DeviceLeft:
      return "device-left";
    case EndReason::WriteFailed:
      return "write-failed";
    case EndReason::Refused:
      return "refused";
    case EndReason::BadImage:
      return "bad-image";
    case EndReason::NoChannel:
      return "no-channel";
    case EndReason::Permission:
      return "permission";
    case EndReason::InUse:
      return "in-use";
    case EndReason::Aborted:
      return "aborted";
    case EndReason::Superseded:
      return "superseded";
    case EndReason::CannotOpen:
      return "cannot-open";
  }
  return "none";
}

void UpdateEngine::EnterPhase(Phase next, int deadlineFromMs) {
  const UpdateState before = update_;
  if (next == Phase::Idle || !PhaseTransitionAllowed(before.phase, next)) {
    // A programming error: the engine never takes a transition outside the table.
    qCritical("varnel-update: phase transition %s -> %s is not allowed", PhaseName(before.phase),
              PhaseName(next));
    Q_ASSERT_X(false, "EnterPhase", "a phase transition outside the table");
    if (next == Phase::Idle) {
      return;
    }
  }
  if (before.phase == Phase::Idle) {
    // The update is bound to the unit held as it starts (or, with none held, to the first one
    // taken): from here to its end, only this unit is taken back after its resets, and its
    // outcome names it.
    update_.id = ++updatesStarted_;
    updaterSeen_.reset();
    unitOpenError_ = 0;
    update_.unitPort = hidDevice_ != nullptr ? hidDevice_->Port() : std::string();
    update_.unitNode = hidDevice_ != nullptr ? hidDevice_->Path() : std::string();
    otherUnitNoted_ = false;
  }
  if (next != Phase::DspDownload) {
    update_.closingFollows = false;
  } else if (before.phase != Phase::DspDownload) {
    update_.closingFollows = before.phase == Phase::DspDue;
  }
  update_.phase = next;
  update_.ispStep = next == Phase::Isp ? isp_.AwaitedStep() : 0;

  if (RuleOf(next).ticks) {
    tmRunStep->Start(limits::kTickMs);
  }
  RestartDeadline(deadlineFromMs);
  if (update_ != before) {
    emit phaseChanged(update_);
  }
  if (next != before.phase) {
    SetPhaseProgress(0, 0);
    RefreshOffers();
  }
}

bool UpdateEngine::BindUnitPort() {
  if (update_.phase != Phase::Idle || hidDevice_ == nullptr) {
    return true;  // an update under way holds its lock; one with nothing held locks as it binds
  }
  if (LockUnitPort(*hidDevice_)) {
    return true;
  }
  EndUpdate(OutcomeKind::Failed, EndReason::InUse, BeingUpdatedText(*hidDevice_));
  return false;
}

void UpdateEngine::UnitHeld(const hid::HidDevice& device) {
  if (!update_.unitPort) {
    return;  // no update is bound to a unit
  }
  // The unit under update is held again (after a reset, at another node); an update that
  // started with nothing held is bound to this unit, and locks its port now.
  if (update_.unitPort->empty()) {
    update_.unitPort = device.Port();
    if (!LockUnitPort(device)) {
      EndUpdate(OutcomeKind::Failed, EndReason::InUse, BeingUpdatedText(device),
                {.deferred = true, .releaseChannel = true});
      return;
    }
  }
  update_.unitNode = device.Path();
  unitOpenError_ = 0;
  emit phaseChanged(update_);
}

void UpdateEngine::RestartDeadline(int fromMs) {
  int limitMs = 0;
  switch (RuleOf(update_.phase).limit) {
    case Limit::None:
      tmDeadline->Stop();
      return;
    case Limit::Reply:
      limitMs = limits::kReplyMs;
      break;
    case Limit::Return:
      limitMs = limits::kReturnMs;
      break;
    case Limit::DspStall:
      limitMs = limits::kDspStallMs;
      break;
  }
  tmDeadline->Start(std::max(fromMs, 0) + limitMs);
}

QString UpdateEngine::PhaseError(bool* keepChannel) const {
  *keepChannel = false;
  const PhaseRule& rule = RuleOf(update_.phase);
  if (rule.error != nullptr) {
    return QLatin1String(rule.error);
  }
  // The ISP step awaiting its reply: as the step's bad reply, the same message, the same
  // channel rule.
  const IspResult failure = IspSequence::StepFailure(isp_.AwaitedStep());
  *keepChannel = !failure.releasesChannel;
  return failure.error != nullptr ? QString(QLatin1String(failure.error)) : QString();
}

bool UpdateEngine::DepartureInterrupts() const {
  return RuleOf(update_.phase).departure == Departure::Fails;
}

bool UpdateEngine::DepartureExpected() const {
  return RuleOf(update_.phase).departure == Departure::Expected;
}

bool UpdateEngine::UpdateSucceeded() const {
  return RuleOf(update_.phase).departure == Departure::Succeeds;
}

bool UpdateEngine::WriteFailureEnds() const { return RuleOf(update_.phase).awaitsReply; }

void UpdateEngine::SetPhaseProgress(std::int64_t done, std::int64_t total) {
  const PhaseProgress next{std::clamp<std::int64_t>(done, 0, std::max<std::int64_t>(total, 0)),
                           std::max<std::int64_t>(total, 0)};
  if (next == phaseProgress_) {
    return;
  }
  phaseProgress_ = next;
  emit phaseProgressChanged(next);
}

void UpdateEngine::tmDeadlineTimer() {
  tmDeadline->Stop();
  if (UpdateSucceeded()) {
    FinishUpdate();  // the last command could not be written in time; the update is done
    return;
  }
  bool keepChannel = false;
  const QString error = PhaseError(&keepChannel);
  if (error.isEmpty()) {
    return;  // nothing was awaited
  }
  EndReason reason = EndReason::NoReply;
  if (update_.phase == Phase::EnteringUpdater || update_.phase == Phase::ReturningToFirmware) {
    // The unit was seen on its port but could not be taken: that is why it never came back,
    // and the user is told so first.
    if (unitOpenError_ == EACCES || unitOpenError_ == EPERM) {
      reason = EndReason::Permission;
    } else if (unitOpenError_ == EBUSY) {
      reason = EndReason::InUse;
    }
    if (reason != EndReason::NoReply) {
      TellOpenError(unitOpenErrorPath_, unitOpenError_);
    }
  }
  if (update_.phase == Phase::ReturningToFirmware && hidDevice_ != nullptr &&
      connection_ == ConnectionState::Leaving) {
    // The MCU firmware was sent whole, but the updater never left after its reset: it is still
    // held, and shows as held, as when it is found (Start Program offered for a new attempt).
    SetConnectionState(ConnectionState::Update);
  }
  FailUpdate(error, reason, keepChannel);
}

void UpdateEngine::FailUpdate(const QString& text, EndReason reason, bool keepChannel) {
  if (keepChannel) {
    // The step stays where it stopped; nothing more is taken as its reply. The channel stays
    // open until the next update opens a fresh one.
    gate_.SetOpen(false);
    gateOpensAtDue_ = false;
  }
  EndUpdate(OutcomeKind::Failed, reason, text, {.releaseChannel = !keepChannel});
}

void UpdateEngine::SupersedeUpdate() {
  if (update_.phase == Phase::Idle) {
    return;
  }
  if (UpdateSucceeded()) {
    FinishUpdate();
    return;
  }
  EndUpdate(OutcomeKind::Superseded, EndReason::Superseded, QString());
}

void UpdateEngine::EndUpdate(OutcomeKind kind, EndReason reason, const QString& text) {
  EndUpdate(kind, reason, text, EndHow{});
}

void UpdateEngine::EndUpdate(OutcomeKind kind, EndReason reason, const QString& text,
                             EndHow how) {
  UpdateOutcome outcome;
  outcome.id = update_.phase != Phase::Idle ? update_.id : ++updatesStarted_;
  outcome.kind = kind;
  outcome.reason = reason;
  outcome.phase = update_.phase;
  outcome.ispStep = update_.phase == Phase::Isp ? update_.ispStep : 0;
  outcome.text = text;
  if (update_.unitPort) {
    outcome.unitPort = *update_.unitPort;
    outcome.unitNode = update_.unitNode;
  } else if (hidDevice_ != nullptr) {
    outcome.unitPort = hidDevice_->Port();
    outcome.unitNode = hidDevice_->Path();
  }
  outcome.updater = updaterSeen_;

  if (update_.phase != Phase::Idle) {
    // Every workflow timer of the update stopped, the phase Idle, the unit let go.
    for (EngineTimer* timer :
         {tmWaitDisconnect.get(), tmMcuProg.get(), tmDspProgram.get(), tmRunStep.get(),
          tmDeadline.get(), tmRepeat.get()}) {
      timer->Stop();
    }
    gateOpensAtDue_ = false;
    heldRepeat_.reset();
    finalWritePending_.store(false, std::memory_order_release);
    isp_.Stop();
    const UpdateState before = update_;
    update_ = UpdateState{};
    if (update_ != before) {
      emit phaseChanged(update_);
    }
    SetPhaseProgress(0, 0);
  }
  portLock_.reset();  // the unit's port is free for other programs and engines from here
  if (how.releaseChannel) {
    Disconnect();
  }
  RefreshOffers();

  const auto report = [this, outcome, shown = how.shown] {
    // A failure's error is shown here (unless it was); " Program OK !! " was shown before the
    // last command went out, and an update aborted or superseded shows nothing.
    if (outcome.kind == OutcomeKind::Failed && !shown && !outcome.text.isEmpty()) {
      ShowMessage(MessageDialogs::Kind::Error, outcome.text);
    }
    emit updateEnded(outcome);
  };
  if (how.deferred) {
    // Once the controller's scan that noticed the departure has returned.
    QTimer::singleShot(0, this, report);
  } else {
    report();
  }
}

void UpdateEngine::RefreshOffers() {
  const bool held = hidDevice_ != nullptr &&
                    (connection_ == ConnectionState::Run || connection_ == ConnectionState::Update);
  const bool idle = update_.phase == Phase::Idle;
  const bool run = connection_ == ConnectionState::Run;
  Offers next;
  next.start = held && idle;
  next.security = held && idle;
  next.mcu = held && idle && run;
  next.dsp = held && idle && run;
  if (next == offers_) {
    return;
  }
  offers_ = next;
  emit offersChanged(offers_);
}

}  // namespace varnel::engine
