// The MCU update: it resets a running device into its resident updater, loads the built-in
// firmware image and waits for the updater; the step machine then connects, synchronises, reads
// the updater's identity and configuration, announces the image, sends it in numbered 56-byte
// packets and resets the device. Every request is one 70-byte packet (the first 64 bytes reach
// the device) and every reply echoes the byte sum of the request in its first four bytes.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>

#include <QString>

#include "engine/update_engine.h"
#include "engine/texts.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "usb/lusb_proc.h"

namespace varnel::engine {

namespace {

constexpr std::int32_t kIspDataBytes = 56;      // image bytes in one program packet
constexpr std::int32_t kStartDataBytes = 48;    // image bytes in the Start Program packet

void PutLe32(std::array<std::uint8_t, device::kIspPacketBytes>& packet, std::size_t at,
            std::uint32_t v) {
  packet[at] = static_cast<std::uint8_t>(v & 0xFFu);
  packet[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFFu);
  packet[at + 2] = static_cast<std::uint8_t>((v >> 16) & 0xFFu);
  packet[at + 3] = static_cast<std::uint8_t>((v >> 24) & 0xFFu);
}

// Four payload bytes from `at` on, little-endian, each through the range-tested access.
std::uint32_t PayloadLe32(const LCmd& reply, std::size_t at) {
  return static_cast<std::uint32_t>(reply.PayloadAt(at)) |
         (static_cast<std::uint32_t>(reply.PayloadAt(at + 1)) << 8) |
         (static_cast<std::uint32_t>(reply.PayloadAt(at + 2)) << 16) |
         (static_cast<std::uint32_t>(reply.PayloadAt(at + 3)) << 24);
}

// The updater's sequence, a step a row: its request code, the step caption (followed by the
// progress count in step 9), the error shown when its reply is bad, and whether the channel is
// released before that error. The reset awaits no reply, so it has no error.
struct IspStepRow {
  std::int32_t step;
  std::uint8_t code;
  const char* caption;
  const char* error;
  bool disconnects;
};

constexpr IspStepRow kIspSteps[] = {
    {UpdateEngine::kIspConnect, 0x80, "Connect", texts::kIspStartError, true},
    {UpdateEngine::kIspSyncPackage, 0x81, "Sync Package", "ISP Sync Error !!", true},
    {UpdateEngine::kIspFirmwareVersion, 0x82, "Get Firmware Version", "Erase All Error !!", false},
    {UpdateEngine::kIspDeviceId, 0x83, "Get Device ID", "Get ID Error !!", true},
    {UpdateEngine::kIspReadConfig, 0x84, "Read Config", "Erase All Error !!", false},
    {UpdateEngine::kIspSyncProgram, 0x81, "Sync Program", "Erase All Error !!", false},
    {UpdateEngine::kIspStartProgram, 0x85, "Start Program", "Program Start Error !!", false},
    {UpdateEngine::kIspProgramData, 0x00, texts::kMcuProgramingStep, "Program Data Error !!", false},
    {UpdateEngine::kIspReset, 0x86, texts::kMcuResetStep, nullptr, false},
};

const IspStepRow* FindIspStep(std::int32_t step) {
  for (const IspStepRow& row : kIspSteps) {
    if (row.step == step) {
      return &row;
    }
  }
  return nullptr;
}

std::uint8_t LowByte(std::int32_t v) { return static_cast<std::uint8_t>(v & 0xFF); }

// The packet number comes from the updater's reply: any 32-bit value. It advances modulo 2^32,
// the way it travels on the wire, never by a signed overflow.
std::int32_t NextPacketNo(std::int32_t v) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + 1u);
}

}  // namespace

bool UpdateEngine::LoadHexImage(std::uint32_t maxBytes) {
  const images::ImageTables& tables =
      setup.tables != nullptr ? *setup.tables : images::BuiltinTables();
  const images::HexLoadResult result =
      images::LoadHexImage(tables.mcuHexLines, imageBuffer.data(), imageBuffer.size(), maxBytes);
  imageLength = result.imageLength;
  switch (result.outcome) {
    case images::HexLoadOutcome::Ok:
      // Records that cover the same addresses are each counted: a length beyond the loaded
      // region would send bytes that are not the image, so such an image is refused too.
      if (imageLength >= 0 && static_cast<std::uint32_t>(imageLength) <= maxBytes &&
          static_cast<std::size_t>(imageLength) <= imageBuffer.size()) {
        return true;
      }
      break;
    case images::HexLoadOutcome::ChecksumError:
      ShowMessage(MessageDialogs::Kind::Plain, QLatin1String(images::kCheckSumErrorText));
      return false;
    case images::HexLoadOutcome::BadLine:
    case images::HexLoadOutcome::OutOfBounds:
      break;
  }
  // The loader itself is silent about these; a firmware image that stops half way is never
  // programmed, so the user is told why nothing happens.
  ShowMessage(MessageDialogs::Kind::Error, QLatin1String(texts::kFirmwareImageError));
  return false;
}

bool UpdateEngine::StartMcuUpdate() {
  if (!PayloadsMayBeProgrammed()) {
    return false;
  }
  // A DSP download that was still waiting, or any other step under way, is superseded by this
  // update.
  if (update.phase != Phase::Idle) {
    AbandonUpdate();
  }

  // The image is loaded before the device is told anything: an image that does not load whole
  // stops here, with the device left in the mode it is in and the window idle.
  if (!LoadHexImage(images::kMcuMaxBytes)) {
    Disconnect();
    return false;
  }
  // The device is bound to this unit now; the updater appears within a few seconds (a running
  // device leaves and comes back as its updater; a held updater is connected at the next tick).
  EnterPhase(Phase::EnteringUpdater);

  if (connectionState == ConnectionState::Run) {
    UseRunModeChannel();
    SendCommand(CM_MCS_CMD(1, device::kOpenActionCode), kFormFramed);
    SendCommand(CM_MCS_IAP_RESET(8), kFormFramed);
  }
  SetStatusColor(StatusColor::clRed);
  ListImage(imageBuffer.data(), imageLength, 0);
  SetProgressMaximum(imageLength / kIspDataBytes + 1);
  Offer(&Offers::mcu, false);
  tmMcuProg.start();
  return true;
}

void UpdateEngine::tmMcuProgTimer() {
  if (connectionState != ConnectionState::Update) {
    return;  // no time limit: the updater may take as long as it needs to appear
  }
  tmMcuProg.stop();
  ispStep = kIspConnect;
  // The updater has appeared: from here on (Isp), its appearing again means an update that did
  // not finish (a failed step, an unplug), and detection offers Start Program for a new attempt.
  // Red first, so that a channel that fails to start leaves the idle colour of Disconnect.
  SetStatusColor(StatusColor::clRed);
  StartIspChannel();
}

void UpdateEngine::StartIspChannel() {
  if (hidDevice == nullptr) {
    return;
  }
  if (OpenChannel()) {
    usbProc->SetKeepAliveOff(true);
    SendIspStep();
  } else {
    // Nothing can reach the updater: the update ends here, and Start Program is offered again.
    FailUpdate(QLatin1String(texts::kIspStartError));
  }
}

void UpdateEngine::SendIspStep() {
  ispPacket.fill(0);
  const IspStepRow* row = FindIspStep(ispStep);
  if (row == nullptr) {
    return;  // no ISP step is running: nothing to send
  }
  ispPacket[0] = row->code;
  SetStepCaption(QLatin1String(row->caption));
  switch (ispStep) {
    case kIspConnect:
    case kIspSyncProgram:
      packetNo = 1;  // both number their packets afresh
      [[fallthrough]];
    case kIspSyncPackage:
    case kIspFirmwareVersion:
    case kIspDeviceId:
    case kIspReadConfig:
      ispPacket[4] = LowByte(packetNo);
      if (ispStep == kIspSyncPackage || ispStep == kIspSyncProgram) {
        ispPacket[8] = LowByte(packetNo);  // a sync repeats its packet number
      }
      break;
    case kIspStartProgram:
      packetNo = NextPacketNo(packetNo);
      PutLe32(ispPacket, 4, static_cast<std::uint32_t>(packetNo));
      PutLe32(ispPacket, 8, 0);  // start address
      PutLe32(ispPacket, 12, static_cast<std::uint32_t>(imageLength));
      // A loaded image never exceeds the buffer: the load refuses a longer one.
      imageOffset = 0;
      std::copy_n(imageBuffer.begin(), kStartDataBytes, ispPacket.begin() + 16);
      imageOffset = kStartDataBytes;
      break;
    case kIspProgramData: {
      packetNo = NextPacketNo(packetNo);
      PutLe32(ispPacket, 4, static_cast<std::uint32_t>(packetNo));
      progressCount = static_cast<std::int32_t>((std::int64_t{packetNo} - 3) / 2);
      SetStepCaption(QLatin1String(row->caption) + QString::number(progressCount));
      SetProgressValue(progressCount);
      if (progress.Maximum() > 0) {
        SetPhaseProgress(static_cast<double>(progressCount) / progress.Maximum());
      }
      std::int32_t count = 0;
      if (imageLength - kIspDataBytes > imageOffset) {
        count = kIspDataBytes;
      } else if (imageLength - imageOffset > 0) {
        count = imageLength - imageOffset;
      }
      // imageOffset only moves forward from 48 by at most the bytes that remain, so the copy
      // stays inside imageLength; the buffer's end bounds it all the same.
      const auto room = static_cast<std::int32_t>(imageBuffer.size()) - imageOffset;
      count = std::clamp(count, 0, std::max(room, 0));
      std::copy_n(imageBuffer.begin() + imageOffset, count, ispPacket.begin() + 8);
      imageOffset += count;
      break;
    }
    case kIspReset:
      packetNo = NextPacketNo(packetNo);
      PutLe32(ispPacket, 4, static_cast<std::uint32_t>(packetNo));
      ispStep = kIspIdle;
      SetProgressValue(0);
      SetConnectionState(ConnectionState::Leaving);
      tmWaitDisconnect.start();
      // The updater leaves and the device comes back running the new firmware.
      EnterPhase(Phase::ReturningToFirmware);
      break;
    default:
      break;
  }

  // Until the writer thread has written this request, no report can be its reply.
  gate.RequestPending();
  SendCommand(CM_MCS_PROGRAM_DATA(ispPacket.data(), ispPacket.size()), kFormRaw);

  std::uint32_t sum = 0;
  for (const std::uint8_t b : ispPacket) {
    sum += b;
  }
  expectedChecksum = sum;

  const bool reset = row->step == kIspReset;
  int gateMs = limits::kGateLastPacketsMs;
  if (ispStep == kIspStartProgram) {
    gateMs = limits::kGateAfterStartMs;
  } else if (imageOffset + kIspDataBytes < imageLength) {
    gateMs = limits::kGateNextPacketMs;
  }
  if (usbProc) {
    if (reset) {
      tmWaitDisconnect.start();
    } else {
      ArmReplyGate(gateMs);
    }
  }
  if (!reset) {
    // The reply comes soon after the gate opens; a device that stops answering ends the step.
    EnterPhase(Phase::Isp, gateMs);
  }
}

const char* UpdateEngine::IspStepError(std::int32_t step, bool* disconnects) {
  const IspStepRow* row = FindIspStep(step);
  *disconnects = row != nullptr && row->disconnects;
  return row != nullptr ? row->error : nullptr;
}

void UpdateEngine::OnIspReply(const LCmd& reply) {
  bool disconnects = false;
  const char* error = IspStepError(ispStep, &disconnects);
  if (error == nullptr) {
    return;  // no ISP step awaits a reply
  }
  if (reply.Value() != expectedChecksum) {
    if (gate.TookARepeat()) {
      // The updater repeats what it sent before this request reached it (it was slow to take
      // the request in, or it still answers a request of an earlier run): no answer yet. The
      // gate opens again for the reply, which the step's deadline still bounds.
      gate.SetOpen(true);
      return;
    }
    // The sequence stops at this step; Start Program is offered for a new attempt, which opens
    // a fresh channel and starts over with Connect.
    FailUpdate(QLatin1String(error), !disconnects);
    return;
  }

  if (ispStep == kIspProgramData) {
    packetNo = static_cast<std::int32_t>(PayloadLe32(reply, 0));
    ispStep = imageOffset < imageLength ? kIspProgramData : kIspReset;
    if (ispStep == kIspReset) {
      SetPhaseProgress(1);  // the whole image is in
    }
  } else {
    packetNo = reply.PayloadAt(0);  // byte 4 alone: a number above 255 keeps its low byte
    if (ispStep == kIspDeviceId) {
      deviceId = PayloadLe32(reply, 4);
      // Formed before this update reads its configuration words: it shows the previous ones.
      SetStepCaption(
          QString::asprintf("Device ID : %08X, %08X, %08X", deviceId, config0, config1));
    } else if (ispStep == kIspReadConfig) {
      config0 = PayloadLe32(reply, 4);
      config1 = PayloadLe32(reply, 8);
    }
    ++ispStep;  // steps 2 to 8 are each followed by the next
  }
  SendIspStep();
}

}  // namespace varnel::engine
