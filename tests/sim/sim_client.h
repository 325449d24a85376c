// A small host for the simulated device's tests: opens the device on the virtual bus, writes
// reports and reads replies. Its frame and ISP packet builders are written here from the wire
// formats, independently of the tool's protocol code and of the device's own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hid/virtual_bus.h"
#include "sim/sim_device.h"

namespace varnel::testing {

using Bytes = std::vector<std::uint8_t>;
using Report = std::array<std::uint8_t, 64>;
using namespace std::chrono_literals;

inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
         static_cast<std::uint32_t>(p[3]) << 24;
}

inline void PutLe32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Command frame to the firmware: 10 02 00 01 L code payload 10 03 xor.
inline Bytes CommandFrame(std::uint8_t code, const Bytes& payload = {}) {
  Bytes f{0x10, 0x02, 0x00, 0x01, static_cast<std::uint8_t>(payload.size() + 1), code};
  for (auto b : payload) f.push_back(b);
  f.push_back(0x10);
  f.push_back(0x03);
  std::uint8_t x = 0;
  for (auto b : f) x ^= b;
  f.push_back(x);
  return f;
}

struct ReplyFrame {
  std::uint8_t code = 0;
  Bytes payload;
};

// A reply frame from the firmware within one report, fully checked; empty if anything is off.
inline std::optional<ReplyFrame> ParseReply(const Report& r) {
  if (r[0] != 0x10 || r[1] != 0x02 || r[2] != 0x01 || r[3] != 0x00) return std::nullopt;
  const std::size_t len = r[4];
  if (len < 1 || len + 8 > r.size()) return std::nullopt;
  if (r[5 + len] != 0x10 || r[6 + len] != 0x03) return std::nullopt;
  std::uint8_t x = 0;
  for (std::size_t i = 0; i < 7 + len; ++i) x ^= r[i];
  if (x != r[7 + len]) return std::nullopt;
  return ReplyFrame{r[5], Bytes(r.begin() + 6, r.begin() + static_cast<std::ptrdiff_t>(5 + len))};
}

// A 64-byte updater request: code, zeros, packet number (little-endian) at 4, content from 8.
inline Bytes IspPacket(std::uint8_t code, std::uint32_t number, const Bytes& content = {}) {
  Bytes p(64, 0);
  p[0] = code;
  PutLe32(p, 4, number);
  for (std::size_t i = 0; i < content.size() && 8 + i < p.size(); ++i) p[8 + i] = content[i];
  return p;
}

inline std::uint32_t ByteSum(const Bytes& b) {
  std::uint32_t s = 0;
  for (auto x : b) s += x;
  return s;
}

inline std::string FindPath(varnel::hid::VirtualBus& bus, std::uint16_t productId) {
  for (const auto& info : bus.Enumerate()) {
    if (info.vendorId == 0x0168 && info.productId == productId) return info.path;
  }
  return {};
}

class Client {
 public:
  Client(varnel::hid::VirtualBus& bus, std::uint16_t productId) {
    path_ = FindPath(bus, productId);
    int err = 0;
    if (!path_.empty()) handle_ = bus.Open(path_, &err);
  }
  bool ok() const { return handle_ != nullptr; }
  const std::string& path() const { return path_; }

  // Report id 0, then `data` padded with zeros to 64 bytes (longer data is cut).
  bool Write(const Bytes& data) {
    Bytes report(65, 0);
    for (std::size_t i = 0; i < data.size() && i < 64; ++i) report[1 + i] = data[i];
    return handle_->Write(report.data(), report.size());
  }
  bool WriteRaw(const Bytes& report) { return handle_->Write(report.data(), report.size()); }

  std::optional<Report> Read(std::chrono::milliseconds timeout) {
    std::uint8_t buf[65] = {};
    lastError_ = 0;
    const int n = handle_->Read(buf, sizeof buf, static_cast<int>(timeout.count()), &lastError_);
    if (n != 65) return std::nullopt;
    Report r{};
    std::copy(buf + 1, buf + 65, r.begin());
    return r;
  }
  int lastError() const { return lastError_; }

  void Drain() {
    while (Read(0ms)) {
    }
  }

  // The first report that differs from `stale` (copies of a streamed older reply are skipped).
  std::optional<Report> ReadFresh(const std::optional<Report>& stale,
                                  std::chrono::milliseconds timeout = 2000ms) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto r = Read(left);
      if (!r) return std::nullopt;
      if (!stale || *r != *stale) return r;
    }
  }

  // Sends a command frame and returns the reply frame that follows.
  std::optional<ReplyFrame> Command(std::uint8_t code, const Bytes& payload = {},
                                    std::chrono::milliseconds timeout = 2000ms) {
    Drain();
    if (!Write(CommandFrame(code, payload))) return std::nullopt;
    auto r = Read(timeout);
    if (!r) return std::nullopt;
    return ParseReply(*r);
  }

 private:
  std::string path_;
  std::unique_ptr<varnel::hid::HidHandle> handle_;
  int lastError_ = 0;
};

// Drives the updater the way the host does: the packet number of each step is taken from the
// previous reply (plus one from Start Program on), and every reply is checked for the byte sum
// and the packet number plus one.
class IspHost {
 public:
  explicit IspHost(Client& c) : c_(c) {}

  // Sends one packet; the reply, or empty if none came or it failed the checks.
  std::optional<Report> Send(const Bytes& packet, std::chrono::milliseconds timeout = 2000ms) {
    c_.Drain();
    if (!c_.Write(packet)) return std::nullopt;
    auto r = c_.ReadFresh(last_, timeout);
    if (!r) return std::nullopt;
    last_ = r;
    lastSumOk_ = Le32(r->data()) == ByteSum(packet);
    lastNumberOk_ = Le32(r->data() + 4) == Le32(packet.data() + 4) + 1;
    return r;
  }
  bool LastChecksOut() const { return lastSumOk_ && lastNumberOk_; }
  bool LastSumOk() const { return lastSumOk_; }

  // Connect, sync, version, id, config, sync program: true if every reply checks out.
  bool Handshake() {
    number_ = 1;
    if (!Step(0x80, {})) return false;
    if (!Step(0x81, {static_cast<std::uint8_t>(number_)})) return false;
    for (std::uint8_t code : {std::uint8_t{0x82}, std::uint8_t{0x83}, std::uint8_t{0x84}}) {
      if (!Step(code, {})) return false;
    }
    number_ = 1;
    return Step(0x81, {1});
  }
  // Start Program with the image's first 48 bytes, then the program packets.
  bool Program(const Bytes& image, std::uint32_t start = 0) {
    Bytes content(56, 0);
    PutLe32(content, 0, start);
    PutLe32(content, 4, static_cast<std::uint32_t>(image.size()));
    for (std::size_t i = 0; i < 48 && i < image.size(); ++i) content[8 + i] = image[i];
    ++number_;
    if (!Step(0x85, content, 5000ms)) return false;
    std::size_t offset = std::min<std::size_t>(48, image.size());
    do {
      Bytes data(image.begin() + static_cast<std::ptrdiff_t>(offset),
                 image.begin() + static_cast<std::ptrdiff_t>(std::min(offset + 56, image.size())));
      offset += data.size();
      ++number_;
      const auto r = Send(IspPacket(0x00, number_, data));
      if (!r || !LastChecksOut()) return false;
      number_ = Le32(r->data() + 4);
      ++packets_;
    } while (offset < image.size());
    return true;
  }
  bool Reset() {
    ++number_;
    c_.Drain();
    return c_.Write(IspPacket(0x86, number_));
  }
  std::size_t ProgramPackets() const { return packets_; }
  // Replies of the steps so far, Connect first.
  const std::vector<Report>& StepReplies() const { return steps_; }
  const std::optional<Report>& Last() const { return last_; }

 private:
  bool Step(std::uint8_t code, const Bytes& content,
            std::chrono::milliseconds timeout = 2000ms) {
    const auto r = Send(IspPacket(code, number_, content), timeout);
    if (!r || !LastChecksOut()) return false;
    number_ = (*r)[4];
    steps_.push_back(*r);
    return true;
  }

  Client& c_;
  std::optional<Report> last_;
  std::vector<Report> steps_;
  bool lastSumOk_ = false;
  bool lastNumberOk_ = false;
  std::uint32_t number_ = 1;
  std::size_t packets_ = 0;
};

// Short timings for most tests: no processing time, quick departures and returns.
inline varnel::sim::SimConfig FastConfig() {
  varnel::sim::SimConfig c;
  c.zeroLatency = true;
  c.leaveDelay = 2ms;
  c.returnDelay = 5ms;
  return c;
}

}  // namespace varnel::testing
