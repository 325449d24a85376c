// Report lengths from a HID report descriptor, and the lookup of a hidraw node's descriptor in
// sysfs. Used by the hidapi backend, which has no call for the report lengths.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace varnel::hid {

struct ReportLengths {
  // Bytes of the longest report of each kind, plus one for the report id (also when reports
  // are not numbered: the id byte 0 then leads the report in our buffers). 0 when the device
  // has no report of that kind.
  std::uint16_t input = 0;
  std::uint16_t output = 0;
  bool numbered = false;  // the descriptor assigns report ids
};

// Walks the descriptor's items: every Input and Output main item adds report size x report
// count bits to the report of the current report id (Push/Pop honoured). Nullopt when the
// descriptor is malformed (an item runs past the end, Pop without Push). Lengths saturate at
// 65535. Reads nothing outside [data, data + size).
std::optional<ReportLengths> ParseReportDescriptor(const std::uint8_t* data, std::size_t size);

// The lengths of the hidraw node `devicePath` ("/dev/hidrawN"), read from
// <sysfsRoot>/class/hidraw/hidrawN/device/report_descriptor. When the path is not of that
// form or the descriptor cannot be read or parsed: 65 bytes each way, not numbered.
ReportLengths ReportLengthsForNode(const std::string& devicePath,
                                   const std::string& sysfsRoot = "/sys");

}  // namespace varnel::hid
