// The resident updater: raw 64-byte requests that connect, identify, erase and program the flash.
#include <algorithm>

#include "sim/sim_impl.h"

namespace varnel::sim {

using namespace wire;

// ProcessIsp adds one of these times to the moment it takes a request; the result is both when the
// reply is due and when the next request may be processed.
UpdaterTiming UpdaterTiming::Defaults(ReportStyle style) {
  if (style == ReportStyle::Single) {
    // The host waits 20 ms after a program packet while more than 56 bytes remain, 200 ms after
    // the last ones and after the step requests (20 ms in its first update), 1000 ms after 0x85.
    return UpdaterTiming{Ms{300}, Ms{1300}, Ms{60}, Ms{300}};
  }
  return UpdaterTiming{Ms{2}, Ms{600}, Ms{2}, Ms{2}};
}

// Checks a request, applies it, then builds one common reply at the end. A refusal returns before
// busyUntil is set, so the host gets no reply and the next waiting request can follow at once.
void SimDevice::Impl::ProcessIsp(const Arrival& a, const std::uint8_t* data,
                                 Clock::time_point now) {
  ++counters.updaterRequests;
  ++session.isp;
  // Comes before the checks and the switch, so the request that triggers this fault has no effect
  // on the flash or the connection.
  if (faults.Fire(FaultKind::LeaveIsp, session.isp)) {
    LeaveAt(now, Mode::Absent);
    return;
  }
  const std::uint8_t code = data[0];
  constexpr std::uint8_t kKnown[] = {kIspConnect, kIspSync,  kIspVersion, kIspDeviceId,
                                     kIspConfig,  kIspStart, kIspData,    kIspReset};
  if (std::find(std::begin(kKnown), std::end(kKnown), code) == std::end(kKnown)) {
    Refuse(&a, "unknown updater request " + Hex(code));
    return;
  }
  if (data[1] != 0 || data[2] != 0 || data[3] != 0) {
    Refuse(&a, "request " + Hex(code) + ": bytes 1 to 3 are not zero");
    return;
  }
  if (!connected && code != kIspConnect) {
    Refuse(&a, "request " + Hex(code) + " before 80 (connect)");
    return;
  }
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < kReportBytes; ++i) sum += data[i];
  Bytes reply(kReportBytes, 0);
  Ms processing = timing.step;

  switch (code) {
    case kIspConnect:
      connected = true;
      // Connecting again abandons a running transfer: program data is refused until another start.
      // The flash and flashValid stay as they are.
      programming = false;
      break;
    case kIspSync:
      if (data[8] != data[4]) {
        Refuse(&a, "sync: byte 8 (" + Hex(data[8]) + ") differs from the packet number (" +
                       Hex(data[4]) + ")");
        return;
      }
      break;
    case kIspVersion:
      PutLe32(&reply[8], cfg.firmwareVersion);
      break;
    case kIspDeviceId:
      PutLe32(&reply[8], cfg.deviceId);
      break;
    case kIspConfig:
      PutLe32(&reply[8], cfg.config0);
      PutLe32(&reply[12], cfg.config1);
      break;
    case kIspStart: {
      const std::uint32_t start = Le32(data + 8);
      const std::uint32_t length = Le32(data + 12);
      // The sum is formed in 64 bits because 32 would wrap: start FFFFFFFF with length 1 would
      // give 0 and pass. A refused start leaves the old image intact, since erasing comes after
      // this check.
      if (length == 0 || std::uint64_t{start} + length > flash.size()) {
        Refuse(&a, "start: " + std::to_string(length) + " bytes at " + Hex(start, 8) +
                       " do not fit the " + std::to_string(flash.size()) + "-byte flash");
        return;
      }
      // The whole flash is erased, not just the announced range.
      std::fill(flash.begin(), flash.end(), std::uint8_t{0xFF});
      startAddress = start;
      announced = length;
      // The start request already carries up to 48 image bytes. For a length of 100 it delivers
      // 48, and one data packet brings the other 52.
      received = static_cast<std::uint32_t>(std::min<std::size_t>(kStartImageBytes, length));
      std::copy_n(data + 16, received, flash.begin() + static_cast<std::ptrdiff_t>(start));
      programming = true;
      flashValid = received == announced;
      processing = timing.erase;
      break;
    }
    case kIspData: {
      if (!programming) {
        Refuse(&a, "program data before 85 (start)");
        return;
      }
      // received never exceeds announced, so the subtraction cannot wrap. With 52 bytes left, take
      // is 52 and the last 4 bytes of the packet must be zero.
      const std::size_t take = std::min<std::size_t>(kDataImageBytes, announced - received);
      const std::uint8_t* beyond = data + 8 + take;
      if (std::any_of(beyond, data + kReportBytes, [](std::uint8_t b) { return b != 0; })) {
        Refuse(&a, "more data than announced: " + std::to_string(received) + " of " +
                       std::to_string(announced) + " bytes received");
        return;
      }
      std::copy_n(data + 8, take,
                  flash.begin() + static_cast<std::ptrdiff_t>(startAddress + received));
      received += static_cast<std::uint32_t>(take);
      flashValid = received == announced;
      ++counters.programPackets;
      ++session.data;
      // With 200 bytes announced, the first data packet brings received to 104, and 104 + 56 is
      // below 200, so timing.data applies. The second reaches 160 and the third 200, and both use
      // timing.lastData.
      processing = std::size_t{received} + kDataImageBytes < announced ? timing.data
                                                                       : timing.lastData;
      break;
    }
    case kIspReset: {
      if (faults.FireOnce(FaultKind::UpdaterStays)) {
        return;  // ignored: no reply, and the updater stays on the bus
      }
      // The refusal is recorded, but the reset still takes place and leads back to the updater.
      if (!flashValid) {
        Refuse(&a, "reset with an unfinished image (" + std::to_string(received) + " of " +
                       std::to_string(announced) + " bytes): the updater comes back");
      }
      const Mode target = flashValid ? Mode::Run : Mode::Updater;
      LeaveAt(now + cfg.leaveDelay, faults.FireOnce(FaultKind::NoReturn) ? Mode::Absent : target);
      return;  // no reply
    }
    default:
      return;  // not reached: unknown requests are refused above
  }

  // The reply echoes the byte sum of the request and its packet number plus one.
  PutLe32(&reply[0], sum);
  PutLe32(&reply[4], Le32(data + 4) + 1);
  // steps rises here, on the branch for other codes than program data, so refused requests do not
  // count as steps.
  const bool wrongSum = code == kIspData ? faults.Fire(FaultKind::DataChecksum, session.data)
                                         : faults.Fire(FaultKind::StepChecksum, ++session.steps);
  if (wrongSum) reply[0] ^= 0x01;
  if (const auto slow = faults.Standing(FaultKind::Slow)) processing = Ms{*slow};
  busyUntil = now + processing;
  // Just the reply is lost: the request has taken effect and the device stays busy for its
  // processing time.
  if (faults.Fire(FaultKind::NoReplyIsp, session.isp)) return;
  ScheduleReply(busyUntil, {std::move(reply)}, true);
}

}  // namespace varnel::sim
