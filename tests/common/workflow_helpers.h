// Helpers of the update workflow tests (the engine's and the window's): replies built by hand for
// the handlers called directly, the images the device should end up with, and views of the
// simulated device's request log.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include <QString>
#include <gtest/gtest.h>

#include "images/images.h"
#include "protocol/lcmd.h"
#include "sim/sim_device.h"

namespace varnel::testing {

// A 64-byte raw reply of the updater: `value` in bytes 0 to 3 (little-endian), then the given
// bytes at their report offsets.
inline BSTM RawReply(std::uint32_t value,
                     std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes = {}) {
  BSTM r(kRawReplySize, 0);
  for (std::size_t i = 0; i < 4; ++i) {
    r[i] = static_cast<std::uint8_t>(value >> (8 * i));
  }
  for (const auto& [at, b] : bytes) {
    r.at(at) = b;
  }
  return r;
}

// A framed reply of the running firmware: 10 02 01 00 length code payload 10 03 check.
inline BSTM FramedReply(std::uint8_t code, const std::vector<std::uint8_t>& payload) {
  BSTM f;
  f.reserve(payload.size() + 9);
  for (const std::uint8_t b : {std::uint8_t{0x10}, std::uint8_t{0x02}, std::uint8_t{0x01},
                               std::uint8_t{0x00}, static_cast<std::uint8_t>(payload.size() + 1),
                               code}) {
    f.push_back(b);
  }
  for (const std::uint8_t b : payload) {
    f.push_back(b);
  }
  f.push_back(0x10);
  f.push_back(0x03);
  std::uint8_t check = 0;
  for (const std::uint8_t b : f) {
    check = static_cast<std::uint8_t>(check ^ b);
  }
  f.push_back(check);
  return f;
}

// The image the MCU update sends: the tables' HEX lines loaded as the window loads them.
inline std::vector<std::uint8_t> ExpectedMcuImage(const images::ImageTables& tables) {
  std::vector<std::uint8_t> buffer(images::kImageBufferSize, 0);
  const images::HexLoadResult r =
      images::LoadHexImage(tables.mcuHexLines, buffer.data(), buffer.size(), images::kMcuMaxBytes);
  buffer.resize(static_cast<std::size_t>(r.imageLength));
  return buffer;
}

// The DSP image the download sends, with the zero bytes that fill its last chunk.
inline std::vector<std::uint8_t> ExpectedDspMemory(const images::ImageTables& tables) {
  std::vector<std::uint8_t> buffer(images::kImageBufferSize, 0);
  const std::int32_t length =
      images::BuildDspImage(tables.dspProgramWords, buffer.data(), buffer.size());
  // Chunks 0 to length / 32 are sent, both ends included.
  buffer.resize(static_cast<std::size_t>(length / 32 + 1) * 32);
  return buffer;
}

// The device holds both images of `tables`: the MCU image at the start of its flash and the DSP
// image at the start of its program memory.
inline void ExpectImagesOnDevice(const sim::SimDevice& device, const images::ImageTables& tables) {
  const std::vector<std::uint8_t> mcu = ExpectedMcuImage(tables);
  const std::vector<std::uint8_t> flash = device.McuFlash();
  ASSERT_GE(flash.size(), mcu.size());
  EXPECT_TRUE(std::equal(mcu.begin(), mcu.end(), flash.begin())) << "MCU image";
  const std::vector<std::uint8_t> dsp = ExpectedDspMemory(tables);
  const std::vector<std::uint8_t> memory = device.DspMemory();
  ASSERT_GE(memory.size(), dsp.size());
  EXPECT_TRUE(std::equal(dsp.begin(), dsp.end(), memory.begin())) << "DSP program";
}

// The device's flash starts with the MCU image of `tables`.
inline void ExpectMcuImageOnDevice(const sim::SimDevice& device,
                                   const images::ImageTables& tables) {
  const std::vector<std::uint8_t> mcu = ExpectedMcuImage(tables);
  const std::vector<std::uint8_t> flash = device.McuFlash();
  ASSERT_GE(flash.size(), mcu.size());
  EXPECT_TRUE(std::equal(mcu.begin(), mcu.end(), flash.begin())) << "MCU image";
}

// The device's program memory starts with the DSP image of `tables`, as the device unscrambled
// it with its own key.
inline void ExpectDspProgramOnDevice(const sim::SimDevice& device,
                                     const images::ImageTables& tables) {
  const std::vector<std::uint8_t> dsp = ExpectedDspMemory(tables);
  const std::vector<std::uint8_t> memory = device.DspMemory();
  ASSERT_GE(memory.size(), dsp.size());
  EXPECT_TRUE(std::equal(dsp.begin(), dsp.end(), memory.begin())) << "DSP program";
}

// The requests the device received in `mode`; for framed commands of the firmware, only those
// with command code `code` (byte 6 of the report: report id, 10 02 00 address length code).
inline std::vector<sim::LoggedRequest> Requests(const sim::SimDevice& device, sim::Mode mode) {
  std::vector<sim::LoggedRequest> out;
  for (sim::LoggedRequest& r : device.RequestLog()) {
    if (r.mode == mode) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

inline std::vector<sim::LoggedRequest> FramedRequests(const sim::SimDevice& device,
                                                      std::uint8_t code) {
  std::vector<sim::LoggedRequest> out;
  for (sim::LoggedRequest& r : Requests(device, sim::Mode::Run)) {
    if (r.report.size() > 6 && r.report[1] == 0x10 && r.report[2] == 0x02 && r.report[6] == code) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The command byte of each request the updater received, in order (0x80 Connect, ..., 0x00 a
// program packet, 0x86 the reset).
inline std::vector<int> UpdaterCodes(const sim::SimDevice& device) {
  std::vector<int> codes;
  for (const sim::LoggedRequest& r : Requests(device, sim::Mode::Updater)) {
    codes.push_back(r.report.size() > 1 ? r.report[1] : -1);
  }
  return codes;
}

// The command code of each framed command the running firmware received, in order.
inline std::vector<int> FramedCodes(const sim::SimDevice& device) {
  std::vector<int> codes;
  for (const sim::LoggedRequest& r : Requests(device, sim::Mode::Run)) {
    if (r.report.size() > 6 && r.report[1] == 0x10 && r.report[2] == 0x02) {
      codes.push_back(r.report[6]);
    }
  }
  return codes;
}

}  // namespace varnel::testing
