// The running firmware: framed commands, its parameter records and the scrambled DSP program.
#include <algorithm>

#include "sim/sim_impl.h"

namespace varnel::sim {

using namespace wire;

// The generator starts from a fixed value, so every call returns the same table. The selector and
// mask are written after the fill, which would otherwise overwrite them.
ParameterTable DefaultParameters() {
  ParameterTable table{};
  std::uint32_t x = 0x5EED1234u;
  for (auto& b : table) {
    x = x * 1664525u + 1013904223u;
    // The top byte is used because the low bits of such a generator repeat after short periods.
    b = static_cast<std::uint8_t>(x >> 24);
  }
  table[0] = 13;    // selector: the row starts at byte 5 + 16 x 13 = 213
  table[2] = 0x5A;  // mask
  return table;
}

// Rows are 16 bytes apart from byte 5, and the first eight bytes of the chosen row are folded into
// four. With selector 13 these are bytes 213 to 220, and bytes 213 and 217 make the lowest key
// byte. Selector 32 would start at 517, past the table, so the key becomes 0.
std::uint32_t DeriveKey(const ParameterTable& table) {
  const std::size_t selector = table[0];
  const std::uint8_t mask = table[2];
  std::uint8_t row[8];
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t at = 5 + 16 * selector + i;
    row[i] = static_cast<std::uint8_t>((at < table.size() ? table[at] : 0) ^ mask);
  }
  std::uint32_t key = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    // The cast comes before the shift so that the fourth byte, moved up by 24, cannot run into the
    // sign bit of an int.
    key |= static_cast<std::uint32_t>(row[j] ^ row[j + 4]) << (8 * j);
  }
  return key;
}

// Works in two stages. The switch checks a command and carries it out; a break leads on to the
// reply stage, while a return ends without a reply. Reply faults come after the effect, so a DSP
// chunk whose reply is withheld has still been stored.
void SimDevice::Impl::ProcessFramed(const Arrival& a, const std::uint8_t* data,
                                    Clock::time_point now) {
  std::string why;
  auto frame = ParseCommandFrame(data, &why);
  if (!frame) {
    ++counters.badFrames;
    Refuse(&a, "bad frame: " + why);
    return;
  }
  ++counters.framedCommands;
  // Raised before the comparison, so K = 1 means the first well-formed frame; malformed reports do
  // not count.
  ++session.framed;
  if (faults.Fire(FaultKind::LeaveRun, session.framed)) {
    LeaveAt(now, Mode::Absent);
    return;
  }
  const Bytes& p = frame->payload;
  // Records the refusal itself, so a caller has only to return.
  const auto expect = [&](std::size_t size) {
    if (p.size() == size) return true;
    Refuse(&a, "command " + Hex(frame->code) + " with " + std::to_string(p.size()) +
                   " payload bytes, expected " + std::to_string(size));
    return false;
  };

  Bytes replyPayload;
  switch (frame->code) {
    case kCmdHello:
    case kCmdKeepAlive:
      if (!expect(0)) return;
      break;
    case kCmdSecurityMode:
      if (!expect(4)) return;
      break;
    case kCmdParameter:
      if (!expect(1)) return;
      if (p[0] > 10) {
        Refuse(&a, "parameter record " + std::to_string(p[0]) + " does not exist");
        return;
      }
      replyPayload = ParameterPayload(p[0]);
      break;
    case kCmdDspChunk: {
      if (!expect(kChunkPayload)) return;
      // Counted before the index is checked, so a chunk refused for its index still moves the
      // leave-dsp count and opens the way to the closing exchange.
      ++session.chunks;
      if (faults.Fire(FaultKind::LeaveDsp, session.chunks)) {
        LeaveAt(now, Mode::Absent);
        return;
      }
      // The index comes high byte first: 01 02 is chunk 258. The bound below protects both
      // chunkSeen and the write into dsp.
      const std::size_t index = static_cast<std::size_t>(p[0]) << 8 | p[1];
      if (index >= chunkSeen.size()) {
        Refuse(&a, "DSP chunk " + std::to_string(index) + " lies beyond the " +
                       std::to_string(dsp.size()) + "-byte program memory");
        return;
      }
      for (std::size_t i = 0; i < kChunkBytes; ++i) {
        // The key repeats every four bytes, lowest byte first: with key 0x44332211, bytes 0 to 3
        // are xored with 11, 22, 33 and 44.
        const auto keyByte = static_cast<std::uint8_t>(key >> (8 * (i % 4)));
        dsp[kChunkBytes * index + i] = static_cast<std::uint8_t>(p[2 + i] ^ keyByte);
      }
      chunkSeen[index] = true;
      // New data stops a running program; it takes another start command to run it.
      dspRunning = false;
      ++counters.dspChunks;
      break;
    }
    case kCmdDspStart:
      if (!expect(0)) return;
      CheckDspProgram(a);
      return;  // no reply
    case kCmdResetToUpdater:
      if (!expect(0)) return;
      LeaveAt(now + cfg.leaveDelay,
              faults.FireOnce(FaultKind::NoReturn) ? Mode::Absent : Mode::Updater);
      return;  // no reply
    default:
      Refuse(&a, "unknown command " + Hex(frame->code));
      return;
  }

  busyUntil = now + runDelay;
  bool withheld = faults.Fire(FaultKind::NoReplyRun, session.framed);
  std::uint8_t replyCode = frame->code;
  // The closing exchange: the first 0x12 once a DSP chunk has come in.
  if (frame->code == kCmdKeepAlive && session.chunks > 0) {
    if (faults.FireOnce(FaultKind::NoReplyClose)) {
      withheld = true;
    }
    const auto otherCode = faults.Standing(FaultKind::CloseReplyCode);
    // Standing supplies the code and FireOnce decides whether it still applies, since the code
    // remains readable once the fault is spent.
    if (otherCode && faults.FireOnce(FaultKind::CloseReplyCode)) {
      replyCode = static_cast<std::uint8_t>(*otherCode);
    }
  }
  const bool twice = faults.Fire(FaultKind::DoubleReply, session.framed);
  if (faults.Fire(FaultKind::LongFrame, session.framed)) {
    // A frame longer than one report: its length byte above 56, the rest in a second report.
    replyPayload.resize(kLongLengthByte - 1, 0);
    Bytes frameBytes = ReplyFrame(replyCode, replyPayload);
    // Taking a full first report requires the frame to be at least kReportBytes long; the
    // remainder is padded with zeros to a whole report.
    Bytes first(frameBytes.begin(), frameBytes.begin() + kReportBytes);
    Bytes second(frameBytes.begin() + kReportBytes, frameBytes.end());
    second.resize(kReportBytes, 0);
    if (!withheld) ScheduleReply(busyUntil, {first, second}, false);
    return;
  }
  Bytes reply = ReplyFrame(replyCode, replyPayload);
  reply.resize(kReportBytes, 0);
  if (withheld) return;
  if (twice) {
    ScheduleReply(busyUntil, {reply, reply}, false);  // both reports go out together
  } else {
    ScheduleReply(busyUntil, {reply}, false);
  }
}

// The record number goes first, then the record. n must not exceed 10, which the caller has
// checked: record 10 starts at 500 and its 16 bytes end exactly at the table's 516.
Bytes SimDevice::Impl::ParameterPayload(std::uint8_t n) {
  const std::size_t size = n < 10 ? kRecordBytes : kLastRecordBytes;
  Bytes payload(1 + size);
  payload[0] = n;
  std::copy_n(cfg.parameters.data() + kRecordBytes * n, size, payload.data() + 1);
  if (n == 0) {
    if (const auto selector = faults.Standing(FaultKind::BadSelector)) {
      // The selector is at index 1 because the record number occupies index 0. Just this copy
      // changes, so the stored records keep their own selector.
      payload[1] = static_cast<std::uint8_t>(*selector);
    }
  }
  // Here the number compared is the record's, not a count of requests: short-record:3 hits the
  // next request for record 3 and cuts its 51 bytes to 26.
  if (faults.Fire(FaultKind::BadRecordNumber, n)) payload[0] = kBadRecordNumber;
  if (faults.Fire(FaultKind::ShortRecord, n)) payload.resize(1 + size / 2);
  return payload;
}

// The running flag is cleared first, so each refusal leaves the program stopped. The length must
// cover the four header bytes and at least one word, in whole words: 8 passes, 10 does not.
void SimDevice::Impl::CheckDspProgram(const Arrival& a) {
  dspRunning = false;
  const std::size_t length = static_cast<std::size_t>(dsp[0]) << 8 | dsp[1];
  if (length < 8 || (length - 4) % 4 != 0 || length > dsp.size()) {
    Refuse(&a, "DSP program not started: header length " + std::to_string(length));
    return;
  }
  // Covers a partly used last chunk as well: with 32-byte chunks, a length of 40 requires chunks 0
  // and 1.
  for (std::size_t k = 0; k * kChunkBytes < length; ++k) {
    if (!chunkSeen[k]) {
      Refuse(&a, "DSP program not started: chunk " + std::to_string(k) + " never arrived");
      return;
    }
  }
  // Adds the four bytes of the last word, not the whole program: 01 02 03 04 gives 10, so header
  // bytes 2 and 3 must be 00 0A.
  const unsigned sum = 0u + dsp[length - 4] + dsp[length - 3] + dsp[length - 2] + dsp[length - 1];
  const unsigned stated = static_cast<unsigned>(dsp[2]) << 8 | dsp[3];
  if (sum != stated) {
    Refuse(&a, "DSP program not started: header sum " + std::to_string(stated) +
                   ", last word sums to " + std::to_string(sum));
    return;
  }
  dspRunning = true;
}

}  // namespace varnel::sim
