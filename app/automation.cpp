// The one-button update: Start Program presses Mcu Prog; the MCU update sets runStep to 3, the
// device's return in run mode presses Security, the end of the exchange (runStep 2) and of the
// DSP download (runStep 1) each start tmRunStep, and the last tick runs the closing exchange.
#include <QLatin1String>
#include <QPushButton>
#include <QString>

#include "app/tfm_isp.h"
#include "protocol/commands.h"
#include "usb/lusb_proc.h"

namespace varnel::app {

namespace {

constexpr std::int32_t kClosingWaitMs = 500;

}  // namespace

void TfmIsp::btnStartProgramClick() {
  btnStartProgram->setEnabled(false);
  // The click of Mcu Prog, run even though that button may be disabled (update mode).
  if (!StartMcuUpdate()) {
    // Refused before anything was sent: the button comes back so the user can try again.
    btnStartProgram->setEnabled(hidDevice != nullptr);
  }
}

void TfmIsp::tmRunStepTimer() {
  tmRunStep.stop();
  switch (runStep) {
    case 3:
      runStep = 2;
      break;
    case 2:
      bnDspPorgramClick();
      runStep = 1;
      break;
    case 1:
      RunClosingExchange();
      break;
    default:
      break;  // no automation running (a DSP download started by hand)
  }
}

void TfmIsp::RunClosingExchange() {
  if (!usbProc) {
    // The device left between the end of the download and this tick, taking the channel with
    // it: the exchange cannot take place, so it is not reported as done. The automation is
    // reset so that the next attempt starts cleanly.
    runStep = 0;
    mcuUpdating = 0;
    const QString mode = Panel1();
    btnStartProgram->setEnabled(hidDevice != nullptr &&
                                (mode == QLatin1String("Detect Run HID") ||
                                 mode == QLatin1String("Detect Update HID")));
    ShowMessage(MessageDialogs::Kind::Error, QStringLiteral("Program End Error !!"));
    return;
  }
  SendCommand(CM_MCS_CMD(1, 0x12), true);
  usbProc->SetWaitTimeout(kClosingWaitMs);
  usbProc->SetKeepAliveOff(false);
  runStep = 0;
  mcuUpdating = 0;
  ShowMessage(MessageDialogs::Kind::Information, QStringLiteral(" Program OK !! "));
  emit programOk();
  // The dialog may have run a nested event loop in which the device left: SendCommand then
  // finds no channel and sends nothing.
  SendCommand(CM_MCS_CMD(1, 0x04), true);
}

}  // namespace varnel::app
