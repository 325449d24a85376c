// The updater's in-system-programming sequence as a machine: a reply in, the next request (or the
// failed step) out. The packets, checksums, gate intervals, captions and errors are those the
// engine has always sent and shown.
#include "engine/isp_sequence.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "engine/limits.h"
#include "engine/texts.h"
#include "protocol/commands.h"
#include "protocol/device.h"

namespace varnel::engine {

namespace {

constexpr std::int64_t kIspDataBytes = 56;    // image bytes in one program packet
constexpr std::int64_t kStartDataBytes = 48;  // image bytes in the Start Program packet

using Packet = std::array<std::uint8_t, device::kIspPacketBytes>;

// The sequence, a step a row: its request code, the step caption (followed by the progress
// count in step 9), the error shown when its reply is bad, and whether the channel is released
// before that error. The reset awaits no reply, so it has no error.
struct IspStepRow {
  std::int32_t step;
  std::uint8_t code;
  const char* caption;
  const char* error;
  bool releasesChannel;
};

constexpr IspStepRow kIspSteps[] = {
    {kIspConnect, 0x80, "Connect", texts::kIspStartError, true},
    {kIspSyncPackage, 0x81, "Sync Package", "ISP Sync Error !!", true},
    {kIspFirmwareVersion, 0x82, "Get Firmware Version", "Erase All Error !!", false},
    {kIspDeviceId, 0x83, "Get Device ID", "Get ID Error !!", true},
    {kIspReadConfig, 0x84, "Read Config", "Erase All Error !!", false},
    {kIspSyncProgram, 0x81, "Sync Program", "Erase All Error !!", false},
    {kIspStartProgram, 0x85, "Start Program", "Program Start Error !!", false},
    {kIspProgramData, 0x00, texts::kMcuProgramingStep, "Program Data Error !!", false},
    {kIspReset, 0x86, texts::kMcuResetStep, nullptr, false},
};

const IspStepRow* FindStep(std::int32_t step) {
  for (const IspStepRow& row : kIspSteps) {
    if (row.step == step) {
      return &row;
    }
  }
  return nullptr;
}

void PutLe32(Packet& packet, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) {
    packet[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xFFu);
  }
}

// The caller has made sure that bytes at .. at + 3 exist.
std::uint32_t Le32(const BSTM& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
  }
  return v;
}

std::uint8_t LowByte(std::uint32_t v) { return static_cast<std::uint8_t>(v & 0xFFu); }

// The payload bytes the reply to `step` is read from: the packet number (bytes 0 to 3 after a
// program packet, byte 0 alone otherwise), then the identity word or the two configuration
// words.
std::size_t PayloadNeeded(std::int32_t step) {
  switch (step) {
    case kIspProgramData:
      return 4;
    case kIspDeviceId:
      return 8;
    case kIspReadConfig:
      return 12;
    default:
      return 1;
  }
}

}  // namespace

IspResult IspSequence::StepFailure(std::int32_t step) {
  IspResult result;
  result.kind = IspResult::Kind::Failed;
  result.failedStep = step;
  if (const IspStepRow* row = FindStep(step)) {
    result.error = row->error;
    result.releasesChannel = row->error != nullptr && row->releasesChannel;
  }
  return result;
}

IspRequest IspSequence::Begin(const std::uint8_t* image, std::int32_t length,
                              std::size_t bufferSize) {
  image_ = image;
  length_ = length;
  bufferSize_ = image != nullptr ? bufferSize : 0;
  packetNo_ = 0;
  progressDone_ = 0;
  progressMaximum_ = length / static_cast<std::int32_t>(kIspDataBytes) + 1;
  // offset_, the device id and the configuration words stay as the previous sequence left them.
  return Build(kIspConnect);
}

IspRequest IspSequence::Build(std::int32_t step) {
  IspRequest request;
  const IspStepRow* row = FindStep(step);
  if (row == nullptr) {
    return request;  // not a step of the sequence
  }
  Packet packet{};
  packet[0] = row->code;
  request.step = step;
  request.caption = row->caption;
  switch (step) {
    case kIspConnect:
    case kIspSyncProgram:
      packetNo_ = 1;  // both number their packets afresh
      [[fallthrough]];
    case kIspSyncPackage:
    case kIspFirmwareVersion:
    case kIspDeviceId:
    case kIspReadConfig:
      packet[4] = LowByte(packetNo_);
      if (step == kIspSyncPackage || step == kIspSyncProgram) {
        packet[8] = LowByte(packetNo_);  // a sync repeats its packet number
      }
      break;
    case kIspStartProgram: {
      ++packetNo_;
      PutLe32(packet, 4, packetNo_);
      PutLe32(packet, 8, 0);  // start address
      PutLe32(packet, 12, static_cast<std::uint32_t>(length_));
      // The first 48 bytes of the buffer whatever the length, as far as the buffer reaches.
      const auto count = static_cast<std::size_t>(
          std::min<std::int64_t>(kStartDataBytes, static_cast<std::int64_t>(bufferSize_)));
      if (count > 0) {
        std::copy_n(image_, count, packet.begin() + 16);
      }
      offset_ = kStartDataBytes;
      break;
    }
    case kIspProgramData: {
      ++packetNo_;
      PutLe32(packet, 4, packetNo_);
      // The packet number read as the signed value the progress has always been counted from.
      const std::int64_t signedNo = static_cast<std::int32_t>(packetNo_);
      progressDone_ = static_cast<std::int32_t>((signedNo - 3) / 2);
      request.progress = progressDone_;
      request.caption += std::to_string(progressDone_);
      std::int64_t count = 0;
      if (std::int64_t{length_} - kIspDataBytes > offset_) {
        count = kIspDataBytes;
      } else if (std::int64_t{length_} - offset_ > 0) {
        count = std::int64_t{length_} - offset_;
      }
      // Never beyond the buffer's end, whatever the length claims.
      const std::int64_t room = static_cast<std::int64_t>(bufferSize_) - offset_;
      count = std::clamp<std::int64_t>(count, 0, std::max<std::int64_t>(room, 0));
      if (count > 0) {
        std::copy_n(image_ + offset_, count, packet.begin() + 8);
      }
      offset_ += count;
      break;
    }
    case kIspReset:
      ++packetNo_;
      PutLe32(packet, 4, packetNo_);
      request.progress = 0;
      break;
    default:
      break;
  }

  request.bytes = EncodePacket(CM_MCS_PROGRAM_DATA(packet.data(), packet.size()), kFormRaw);
  std::uint32_t sum = 0;
  for (const std::uint8_t b : packet) {
    sum += b;
  }
  request.checksum = sum;
  checksum_ = sum;

  if (step == kIspReset) {
    // The updater resets and leaves: nothing is awaited.
    request.awaitsReply = false;
    request.gateMs = 0;
    awaited_ = kIspIdle;
  } else {
    // Read after the packet was built; before Start Program the offset is the one the previous
    // sequence left.
    if (step == kIspStartProgram) {
      request.gateMs = limits::kGateAfterStartMs;
    } else if (offset_ + kIspDataBytes < std::int64_t{length_}) {
      request.gateMs = limits::kGateNextPacketMs;
    } else {
      request.gateMs = limits::kGateLastPacketsMs;
    }
    awaited_ = step;
  }
  return request;
}

bool IspSequence::Echoes(const LCmd& reply) const {
  return awaited_ >= kIspConnect && awaited_ <= kIspProgramData && reply.Value() == checksum_;
}

IspResult IspSequence::OnReply(const LCmd& reply) {
  const std::int32_t step = awaited_;
  if (step < kIspConnect || step > kIspProgramData) {
    return StepFailure(step);  // nothing awaited: no error text, nothing changes
  }
  const BSTM& payload = reply.Payload();
  if (reply.Value() != checksum_ || payload.size() < PayloadNeeded(step)) {
    awaited_ = kIspIdle;  // the sequence stops at this step
    return StepFailure(step);
  }

  IspResult result;
  result.kind = IspResult::Kind::Next;
  std::int32_t next = step + 1;  // steps 2 to 8 are each followed by the next
  if (step == kIspProgramData) {
    packetNo_ = Le32(payload, 0);
    // The buffer's end also ends the image: bytes beyond it are never sent.
    const bool more =
        offset_ < std::int64_t{length_} && offset_ < static_cast<std::int64_t>(bufferSize_);
    next = more ? kIspProgramData : kIspReset;
    if (!more) {
      progressDone_ = progressMaximum_;  // the whole image is in
    }
  } else {
    packetNo_ = payload[0];  // byte 4 alone: a number above 255 keeps its low byte
    if (step == kIspDeviceId) {
      deviceId_ = Le32(payload, 4);
      // Formed before this sequence reads its configuration words: it shows the previous ones.
      char note[64];
      std::snprintf(note, sizeof note, "Device ID : %08X, %08X, %08X", deviceId_, config0_,
                    config1_);
      result.note = note;
    } else if (step == kIspReadConfig) {
      config0_ = Le32(payload, 4);
      config1_ = Le32(payload, 8);
    }
  }
  result.next = Build(next);
  return result;
}

void IspSequence::Stop() {
  if (awaited_ != kIspNotStarted) {
    awaited_ = kIspIdle;
  }
}

std::int32_t IspSequence::AwaitedStep() const { return awaited_; }

std::int32_t IspSequence::ProgressDone() const { return progressDone_; }

std::int32_t IspSequence::ProgressMaximum() const { return progressMaximum_; }

std::uint32_t IspSequence::DeviceId() const { return deviceId_; }

std::uint32_t IspSequence::Config0() const { return config0_; }

std::uint32_t IspSequence::Config1() const { return config1_; }

}  // namespace varnel::engine
