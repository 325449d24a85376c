// Writes the seed corpora of the fuzz targets from real traffic: the input reports the simulated
// device sends while the tool's own commands run a parameter exchange, DSP chunks, the switch to
// the updater and the updater's ISP steps, plus a few runs with the device's reply faults
// switched on; and the built-in HEX lines. Deterministic: running it again gives the same files.
//
//   fuzz_make_seeds OUTPUT_DIR      (scripts/fuzz seeds writes into fuzz/corpus)
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "hid/virtual_bus.h"
#include "images/images.h"
#include "protocol/commands.h"
#include "protocol/lcmd.h"
#include "sim/sim_device.h"

namespace {

using varnel::BSTM;
using Report = std::array<std::uint8_t, 64>;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One captured input report and what the tool was doing when it came.
struct Captured {
  std::string session;  // "run", "updater" or the fault's run
  std::string name;     // e.g. "run-a8-r03"
  bool framedMode = false;
  Report report{};
};

// The bytes of a report the window hands to the channel: a framed reply's length byte + 8
// bytes (at most the report), else all 64.
BSTM Slice(const Report& r) {
  std::size_t n = 64;
  if (r[0] == 0x10 && r[1] == 0x02 && r[2] == 0x01 && r[3] == 0x00) {
    n = std::min<std::size_t>(r[4] + 8u, 64);
  }
  return BSTM(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(n));
}

class Host {
 public:
  Host(varnel::hid::VirtualBus& bus, std::uint16_t productId) {
    for (const auto& info : bus.Enumerate()) {
      if (info.vendorId == varnel::sim::kVendorId && info.productId == productId) {
        int error = 0;
        handle_ = bus.Open(info.path, &error);
      }
    }
    if (!handle_) throw std::runtime_error("device not found");
  }
  void Write(const BSTM& packet) {
    std::array<std::uint8_t, 65> report{};
    std::copy_n(packet.begin(), std::min<std::size_t>(packet.size(), 64), report.begin() + 1);
    if (!handle_->Write(report.data(), report.size())) throw std::runtime_error("write failed");
  }
  std::optional<Report> Read(int timeoutMs = 1000) {
    std::array<std::uint8_t, 65> buf{};
    int error = 0;
    if (handle_->Read(buf.data(), buf.size(), timeoutMs, &error) != 65) return std::nullopt;
    Report r{};
    std::copy(buf.begin() + 1, buf.end(), r.begin());
    return r;
  }
  // Sends and collects every report that arrives within a short quiet time.
  std::vector<Report> Exchange(const BSTM& packet) {
    Write(packet);
    std::vector<Report> got;
    if (auto r = Read(1000)) got.push_back(*r);
    while (auto more = Read(50)) got.push_back(*more);
    return got;
  }

 private:
  std::unique_ptr<varnel::hid::HidHandle> handle_;
};

char HexDigit(unsigned v) { return "0123456789abcdef"[v & 15]; }
std::string Hex2(unsigned v) { return {HexDigit(v >> 4), HexDigit(v)}; }

BSTM Framed(const varnel::LCmd& cmd) { return varnel::EncodePacket(cmd, varnel::kFormFramed); }

// A parameter exchange and a few DSP chunks in run mode; the reset into the updater last when
// `thenUpdater` is set. `tag` names the run.
void RunModeSession(varnel::hid::VirtualBus& bus, varnel::sim::SimDevice& sim,
                    const std::string& tag, std::vector<Captured>& out, bool thenUpdater) {
  Host host(bus, varnel::sim::kRunProductId);
  auto keep = [&](const std::string& what, const std::vector<Report>& reports) {
    for (std::size_t i = 0; i < reports.size(); ++i) {
      out.push_back({tag, tag + "-" + what + (reports.size() > 1 ? "-" + std::to_string(i) : ""),
                     true, reports[i]});
    }
  };
  keep("10", host.Exchange(Framed(varnel::CM_MCS_CMD(1, 0x10))));
  for (std::uint8_t n = 0; n <= 10; ++n) {
    keep("a8-r" + Hex2(n), host.Exchange(Framed(varnel::CM_MCS_CMD(1, 0xA8, n))));
    if (n == 0) keep("1a", host.Exchange(Framed(varnel::CM_MCS_CMD(1, 0x1A, 1, 0, 1, 0))));
  }
  keep("12", host.Exchange(Framed(varnel::LCmd(1, 0x12))));
  const std::uint32_t key = sim.DeviceKey();
  const std::vector<std::uint8_t> image(64, 0x5A);
  for (std::int32_t k = 0; k < 2; ++k) {
    keep("53-c" + std::to_string(k),
         host.Exchange(Framed(varnel::CM_MCS_DSP_BYTE_PROG(k, image.data(), image.size(), key))));
  }
  if (thenUpdater) host.Write(Framed(varnel::CM_MCS_IAP_RESET(8)));
}

// The updater's steps: connect, sync, version, identity, configuration, sync, start with the
// first 48 image bytes, two program packets, reset. Each request carries its packet number at
// byte 4; the next number comes from the reply.
void UpdaterSession(varnel::hid::VirtualBus& bus, std::vector<Captured>& out) {
  Host host(bus, varnel::sim::kUpdaterProductId);
  std::uint32_t number = 1;
  auto request = [&](std::uint8_t code, const std::vector<std::uint8_t>& content) {
    BSTM p(64, 0);
    p[0] = code;
    for (std::size_t i = 0; i < 4; ++i) p[4 + i] = static_cast<std::uint8_t>(number >> (8 * i));
    std::copy_n(content.begin(), std::min<std::size_t>(content.size(), 56), p.begin() + 8);
    return p;
  };
  int index = 0;
  auto step = [&](std::uint8_t code, const std::vector<std::uint8_t>& content) {
    const auto replies = host.Exchange(request(code, content));
    if (replies.empty()) throw std::runtime_error("updater did not answer " + Hex2(code));
    char name[32];
    std::snprintf(name, sizeof name, "upd-%02d-%s", index++, Hex2(code).c_str());
    out.push_back({"updater", name, false, replies.front()});
    const Report& r = replies.front();
    number = static_cast<std::uint32_t>(r[4] | r[5] << 8 | r[6] << 16) |
             static_cast<std::uint32_t>(r[7]) << 24;
  };
  step(0x80, {});
  step(0x81, {static_cast<std::uint8_t>(number)});
  step(0x82, {});
  step(0x83, {});
  step(0x84, {});
  number = 1;
  step(0x81, {1});
  const std::uint32_t length = 48 + 2 * 56;
  std::vector<std::uint8_t> start(56, 0);
  for (int i = 0; i < 4; ++i) start[4 + static_cast<std::size_t>(i)] =
      static_cast<std::uint8_t>(length >> (8 * i));
  for (std::size_t i = 0; i < 48; ++i) start[8 + i] = static_cast<std::uint8_t>(i * 7);
  ++number;
  step(0x85, start);
  for (int packet = 0; packet < 2; ++packet) {
    std::vector<std::uint8_t> data(56);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 3 + 1);
    ++number;
    step(0x00, data);
  }
  ++number;
  host.Write(request(0x86, {}));
}

void WriteFile(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

// Assembly input: each chunk as [mode | length << 1][bytes].
void AppendChunk(std::vector<std::uint8_t>& seq, bool framed, const BSTM& bytes) {
  seq.push_back(static_cast<std::uint8_t>((framed ? 1 : 0) | bytes.size() << 1));
  seq.insert(seq.end(), bytes.begin(), bytes.end());
}

// HEX loader input: maxBytes (little-endian), flags, lines joined by '\n'.
std::vector<std::uint8_t> HexInput(std::uint32_t maxBytes, bool appendEof,
                                   const std::vector<std::string>& lines) {
  std::vector<std::uint8_t> in;
  for (int i = 0; i < 4; ++i) in.push_back(static_cast<std::uint8_t>(maxBytes >> (8 * i)));
  in.push_back(appendEof ? 1 : 0);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) in.push_back('\n');
    in.insert(in.end(), lines[i].begin(), lines[i].end());
  }
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds OUTPUT_DIR\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  const fs::path outDir = argv[1];
  std::vector<Captured> captured;
  try {
    varnel::hid::VirtualBus bus;
    varnel::sim::SimConfig config;
    config.style = varnel::sim::ReportStyle::Single;
    config.zeroLatency = true;
    config.leaveDelay = 2ms;
    config.returnDelay = 5ms;
    {
      varnel::sim::SimDevice sim(bus, config);
      sim.PlugIn();
      RunModeSession(bus, sim, "run", captured, true);
      if (!sim.WaitUntil([&] { return sim.CurrentMode() == varnel::sim::Mode::Updater; }, 2000ms)) {
        throw std::runtime_error("the updater did not appear");
      }
      UpdaterSession(bus, captured);
    }
    // The device's reply faults: a frame longer than one report, a record number outside the
    // table, a record cut short, and a selector beyond the table.
    for (const char* fault : {"long-frame:3", "bad-record-number:4", "short-record:2",
                              "bad-selector:200"}) {
      varnel::sim::SimDevice sim(bus, config);
      std::string error;
      if (!sim.AddFault(fault, &error)) throw std::runtime_error(error);
      sim.PlugIn();
      std::string tag = std::string("fault-") + fault;
      for (char& c : tag) c = c == ':' ? '-' : c;
      RunModeSession(bus, sim, tag, captured, false);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fuzz_make_seeds: %s\n", e.what());
    return 1;
  }

  // lcmd: every reply as the channel delivers it. A frame longer than one report is delivered
  // whole, its tail taken from the next report.
  // Replies that the fault runs share with the plain run are written once.
  std::set<BSTM> written;
  for (std::size_t i = 0; i < captured.size(); ++i) {
    const Captured& c = captured[i];
    BSTM packet = Slice(c.report);
    const bool longFrame = c.framedMode && c.report[0] == 0x10 && c.report[1] == 0x02 &&
                           c.report[4] > 56;
    if (longFrame && i + 1 < captured.size()) {
      packet.assign(c.report.begin(), c.report.end());
      const std::size_t rest = c.report[4] + 8u - 64u;
      packet.insert(packet.end(), captured[i + 1].report.begin(),
                    captured[i + 1].report.begin() + static_cast<std::ptrdiff_t>(rest));
      ++i;  // the next report only completes this frame
    }
    if (written.insert(packet).second) WriteFile(outDir / "lcmd" / c.name, packet);
  }

  // assembly: each run's reports in order, as the window hands them on, in the mode the tool
  // was in; and one sequence that crosses from run mode to the updater.
  std::map<std::string, std::vector<std::uint8_t>> sequences;
  for (const Captured& c : captured) {
    // The second report of a long frame carries no header: the window hands on all 64 bytes.
    AppendChunk(sequences[c.session], c.framedMode, Slice(c.report));
  }
  std::vector<std::uint8_t> crossing = sequences["run"];
  crossing.insert(crossing.end(), sequences["updater"].begin(), sequences["updater"].end());
  sequences["run-then-updater"] = crossing;
  for (const auto& [name, seq] : sequences) WriteFile(outDir / "assembly" / name, seq);

  // receive: each run's reports as the window receives them, from the state the tool is in when
  // they come: run mode for the framed replies; the updater's replies from the Connect step on,
  // each admitted by a new opening of the gate and answering with the byte sum of the window's
  // own request (the tool's requests differ from the ones sent here).
  std::map<std::string, std::vector<std::uint8_t>> receive;
  for (const Captured& c : captured) {
    std::vector<std::uint8_t>& in = receive[c.session];
    if (in.empty()) {
      const std::uint8_t step = c.framedMode ? 1 : 2;
      in = {step, 0, 0, 0, 0, 0, 0, 1};
    }
    in.push_back(c.framedMode ? 0x00 : 0x03);
    in.push_back(64);
    in.insert(in.end(), c.report.begin(), c.report.end());
  }
  for (const auto& [name, in] : receive) WriteFile(outDir / "receive" / name, in);
  // The same run-mode replies with the gate closed: nothing may come through.
  std::vector<std::uint8_t> closed = receive["run"];
  closed[7] = 0;
  WriteFile(outDir / "receive" / "run-gate-closed", closed);

  // hex: the built-in table's first records, its last records (the second segment, the start
  // address and end-of-file records), and the whole short form under tight limits.
  const auto lines = varnel::images::BuiltinTables().mcuHexLines;
  const auto headCount = static_cast<std::ptrdiff_t>(std::min<std::size_t>(24, lines.size()));
  const auto tailCount = static_cast<std::ptrdiff_t>(std::min<std::size_t>(6, lines.size()));
  std::vector<std::string> head(lines.begin(), lines.begin() + headCount);
  std::vector<std::string> tail(lines.end() - tailCount, lines.end());
  std::vector<std::string> both = head;
  both.insert(both.end(), tail.begin(), tail.end());
  WriteFile(outDir / "hex" / "builtin-head", HexInput(varnel::images::kMcuMaxBytes, true, head));
  WriteFile(outDir / "hex" / "builtin-head-no-eof", HexInput(varnel::images::kMcuMaxBytes, false, head));
  WriteFile(outDir / "hex" / "builtin-tail", HexInput(varnel::images::kMcuMaxBytes, false, tail));
  WriteFile(outDir / "hex" / "builtin-head-tail", HexInput(varnel::images::kMcuMaxBytes, false, both));
  WriteFile(outDir / "hex" / "builtin-head-tail-buffer", HexInput(varnel::images::kImageBufferSize, false, both));
  WriteFile(outDir / "hex" / "builtin-head-small-limit", HexInput(16 * 10, false, head));
  std::printf("fuzz_make_seeds: %zu reports captured, seeds written to %s\n", captured.size(),
              outDir.string().c_str());
  return 0;
}
