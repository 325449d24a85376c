// The parameter exchange around ParameterExchange (parameter_exchange.h): it opens a fresh
// channel to the running firmware, sends the exchange's requests as they come, restarts the
// phase's deadline for each record taken and keeps the scramble key once all records are in.
#include <QString>

#include "engine/limits.h"
#include "engine/texts.h"
#include "engine/update_engine.h"
#include "usb/lusb_proc.h"

namespace varnel::engine {

void UpdateEngine::BeginParameterExchange() {
  if (connection_ != ConnectionState::Run) {
    return;
  }
  // The exchange is the first step of the DSP update: refused with the payloads.
  if (!PayloadsMayBeProgrammed()) {
    return;
  }
  // A DSP download that was still waiting, or any other step, is superseded by this exchange
  // (the one-button update's own exchange, which follows its MCU update, goes on from there).
  if (update_.phase != Phase::ReturningToFirmware) {
    SupersedeUpdate();
  }
  if (!BindUnitPort()) {
    return;
  }
  // A fresh channel: nothing an earlier exchange left in flight or queued holds it up.
  if (OpenChannel(ChannelKind::RunMode)) {
    usbProc_->SetWaitTimeout(limits::kRunModeChannelWaitMs);
    usbProc_->SetReplyTimeout(limits::kRunModeChannelWaitMs);
    usbProc_->SetKeepAliveOff(true);
  }
  for (const BSTM& request : exchange_.Begin()) {
    SendBytes(request);
  }
  EnterPhase(Phase::ParameterExchange);
  SetStatusColor(StatusColor::clRed);
  SetStepCaption(QLatin1String(texts::kParameterDataStep));
  SetPhaseProgress(0, 11);
}

void UpdateEngine::OnParamReply(const LCmd& reply) {
  const ExchangeResult result = exchange_.OnReply(reply);
  switch (result.kind) {
    case ExchangeResult::Kind::Ignored:
      return;  // the wait for the record asked for goes on
    case ExchangeResult::Kind::Failed:
      FailUpdate(QLatin1String(texts::kParameterDataError), EndReason::BadReply);
      return;
    case ExchangeResult::Kind::Next:
      for (const BSTM& request : result.requests) {
        SendBytes(request);
      }
      SetPhaseProgress(exchange_.RecordsTaken(), 11);
      RestartDeadline();  // the next record has the whole limit again
      return;
    case ExchangeResult::Kind::Done:
      SetPhaseProgress(exchange_.RecordsTaken(), 11);
      scrambleKey_ = result.key;
      EnterPhase(Phase::DspDue);
      return;
  }
}

}  // namespace varnel::engine
