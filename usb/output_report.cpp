/*
 * Zero-fills the whole report first, so a short packet needs no separate padding step.
 */
#include "usb/output_report.h"

#include <algorithm>

namespace varnel::usb {

BSTM BuildOutputReport(const std::uint8_t* packet, std::size_t packetLength,
                       std::size_t reportLength) {
  BSTM report(reportLength, 0);  // report id 0 and the zero fill
  if (reportLength == 0 || packet == nullptr) {
    return report;
  }
  // The zero check above keeps this unsigned subtraction from wrapping; with reportLength 65, a
  // 70-byte packet gives 64.
  const std::size_t copied = std::min(packetLength, reportLength - 1);
  std::copy_n(packet, copied, report.begin() + 1);
  return report;
}

}  // namespace varnel::usb
