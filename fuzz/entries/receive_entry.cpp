// Fuzz entry of the update engine's receive path: input reports through
// UpdateEngine::HidCtlDeviceData with the gate open or closed, in run mode and in every step of
// the ISP sequence; the bytes the engine hands on are assembled as the channel assembles them
// (framed in run mode, raw during the ISP) and each complete packet goes to the engine as the
// channel delivers it (OnUsbPacket). The engine runs on the virtual bus with no device and no
// channel; dialogs are recorded. One engine serves every input: its state is set afresh each time.
//
// Input: an 8-byte header, then reports.
//   header 0  ISP step (value % 10: 0 idle, 1 run mode, 2 to 9 the ISP steps)
//          1  paramRound (value % 13)
//          2  byte 0 of the parameter table (the key selector), 3  byte 2 (the mask)
//          4  packet number before the step's request is built
//          5-6 how far the image has been sent (in 56-byte packets) before step 9
//          7  bit 0: the gate is open at the start
//   report [flags][size][size bytes]; flags bit 0 opens the gate first (as the reply gate's tick
//          does), bit 1 puts the byte sum the updater must echo into bytes 0 to 3, bits 2-7 are
//          the report id.
//
// Checked: the gate drops a report without a trace; an open gate hands on exactly the report's
// first n bytes (a framed reply's length byte + 8, else 64, never more than the report holds)
// and closes during the ISP sequence; a parameter reply, while the exchange awaits one, stores
// only the record its number names, whole and inside the table, refuses a number outside it or a
// record cut short, and derives the key only from a selector that keeps the row inside the
// table; a refused reply ends the exchange, after which replies change nothing; nothing of the
// receive path touches the image buffer; the ISP step stays a step.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>

#include "engine/message_dialogs.h"
#include "engine/update_engine.h"
#include "fuzz/entries/check.h"
#include "fuzz/entries/fuzz_entries.h"
#include "fuzz/entries/probe_channel.h"
#include "hid/virtual_bus.h"
#include "images/images.h"

namespace varnel::fuzz {

namespace {

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kRecordBytes = 50;
constexpr std::size_t kFinalBytes = 16;

class CountingDialogs : public engine::MessageDialogs {
 public:
  void Show(Kind, const QString&) override { ++shown; }
  int shown = 0;
};

struct Harness {
  Harness() {
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "fuzz_receive";
      static char* argv[] = {name, nullptr};
      app = std::make_unique<QCoreApplication>(argc, argv);
    }
    engine::EngineSetup setup;
    setup.bus = &bus;
    setup.tables = &images::BuiltinTables();
    setup.dialogs = &dialogs;
    updateEngine = std::make_unique<engine::UpdateEngine>(setup);
    QObject::connect(updateEngine.get(), &engine::UpdateEngine::hidLogLine,
                     [this](const QString& line) { logLines.append(line); });
    // The built-in image, as the MCU update loads it: the ISP steps send from it.
    updateEngine->LoadHexImage(images::kMcuMaxBytes);
    loadedLength = updateEngine->imageLength;
  }

  std::unique_ptr<QCoreApplication> app;
  hid::VirtualBus bus;
  CountingDialogs dialogs;
  std::unique_ptr<engine::UpdateEngine> updateEngine;
  QStringList logLines;
  std::int32_t loadedLength = 0;
};

Harness& TheHarness() {
  static Harness* harness = new Harness();  // lives as long as the process
  return *harness;
}

// The bytes a read log line "R NN  XX XX ..." shows.
std::optional<std::vector<std::uint8_t>> LoggedBytes(const QString& line, std::uint8_t reportId) {
  const QString prefix = QStringLiteral("R %1  ").arg(reportId, 2, 16, QLatin1Char('0')).toUpper();
  if (!line.startsWith(prefix)) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  const QStringList parts = line.mid(prefix.size()).split(QLatin1Char(' '), Qt::SkipEmptyParts);
  for (const QString& part : parts) {
    bool ok = false;
    const uint value = part.toUInt(&ok, 16);
    if (!ok || part.size() != 2) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(value));
  }
  return bytes;
}

std::uint32_t DerivedKey(const std::array<std::uint8_t, 516>& table) {
  const std::size_t row = 5 + 16 * std::size_t{table[0]};
  std::uint32_t key = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    const auto folded = static_cast<std::uint32_t>(table[row + j] ^ table[row + j + 4]);
    key |= folded << (8 * j);  // the mask cancels out of each folded pair
  }
  return key;
}

// A parameter reply in run mode: the table changes only with the record asked for (the one the
// round names, not taken yet), where that record goes, with the reply's bytes; the key only when
// that completes the eleven records with a selector that keeps the row inside the table.
void CheckParamReply(const engine::UpdateEngine& w, const std::array<std::uint8_t, 516>& tableBefore,
                     std::uint32_t keyBefore, std::int32_t roundBefore,
                     const std::bitset<11>& arrivedBefore, const LCmd& reply) {
  const BSTM& p = reply.Payload();
  std::array<std::uint8_t, 516> expected = tableBefore;
  bool stored = false;
  if (!p.empty() && p[0] <= 10 && static_cast<std::int32_t>(p[0]) == roundBefore &&
      !arrivedBefore.test(p[0])) {
    const std::size_t count = p[0] == 10 ? kFinalBytes : kRecordBytes;
    if (p.size() >= 1 + count) {
      const std::size_t base = kRecordBytes * p[0];
      std::copy_n(p.begin() + 1, count, expected.begin() + static_cast<std::ptrdiff_t>(base));
      stored = true;
    }
  }
  VARNEL_FUZZ_CHECK(w.paramTable == expected);

  std::bitset<11> arrived = arrivedBefore;
  if (stored) arrived.set(p[0]);
  const bool derives = stored && arrived.all() && expected[0] <= 31;
  if (derives) {
    VARNEL_FUZZ_CHECK(w.scrambleKey == DerivedKey(expected));
    VARNEL_FUZZ_CHECK(w.CurrentPhase() == engine::Phase::DspDue);
  } else {
    VARNEL_FUZZ_CHECK(w.scrambleKey == keyBefore);
  }
}

}  // namespace

int FuzzReceive(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  Harness& h = TheHarness();
  engine::UpdateEngine& w = *h.updateEngine;

  // ---- the engine's state for this input ----
  w.tmUsbWait.stop();
  w.tmWaitDisconnect.stop();
  w.tmRunStep.stop();
  h.dialogs.shown = 0;
  h.logLines.clear();
  w.paramTable.fill(0);
  w.paramTable[0] = data[2];
  w.paramTable[2] = data[3];
  w.keyRow.fill(0);
  w.scrambleKey = 0x5EED5EEDu;
  w.paramRound = data[1] % 13;
  // The records before the round have arrived, as the exchange takes them in order.
  w.paramArrived.reset();
  for (std::int32_t r = 0; r < std::min<std::int32_t>(w.paramRound, 11); ++r) {
    w.paramArrived.set(static_cast<std::size_t>(r));
  }
  w.EnterPhase(engine::Phase::Idle);
  w.dspChunk = 0;
  w.dspChunkCount = 0;
  w.imageLength = h.loadedLength;
  w.ispStep = data[0] % 10;
  // In run mode the parameter exchange awaits a reply.
  if (w.ispStep == 1) {
    w.EnterPhase(engine::Phase::ParameterExchange, 5000);
  }
  w.packetNo = data[4];
  if (w.ispStep >= 2) {
    // The request of the step, as the step machine built it: its byte sum is what the reply
    // must echo.
    const std::int32_t packets = (data[5] | data[6] << 8) % (h.loadedLength / 56 + 2);
    w.imageOffset = std::min(48 + 56 * packets, h.loadedLength);
    w.SendIspStep();
  }
  w.gate.SetOpen((data[7] & 1) != 0);

  static std::vector<std::uint8_t> imageBefore;
  imageBefore.assign(w.imageBuffer.begin(), w.imageBuffer.end());

  // The channel's own assembly turns the bytes handed on into packets.
  SilentOwner owner;
  ProbeChannel assembly(&owner);
  std::size_t pos = kHeaderBytes;
  while (pos + 2 <= size) {
    const std::uint8_t flags = data[pos];
    const std::size_t length = std::min<std::size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    // The report in an allocation of exactly its size.
    const auto report = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(length, 1));
    if (length > 0) std::memcpy(report.get(), data + pos, length);
    pos += length;
    const auto reportId = static_cast<std::uint8_t>(flags >> 2);

    if ((flags & 1) != 0) w.gate.SetOpen(true);
    if ((flags & 2) != 0 && w.ispStep >= 2) {
      for (std::size_t i = 0; i < std::min<std::size_t>(length, 4); ++i) {
        report[i] = static_cast<std::uint8_t>(w.expectedChecksum >> (8 * i));
      }
    }

    const bool gateOpen = w.gate.IsOpen();
    const std::int32_t step = w.ispStep;
    const qsizetype linesBefore = h.logLines.size();
    w.HidCtlDeviceData(nullptr, reportId, length > 0 ? report.get() : nullptr,
                       static_cast<std::uint16_t>(length));

    if (!gateOpen) {
      VARNEL_FUZZ_CHECK(h.logLines.size() == linesBefore);
      VARNEL_FUZZ_CHECK(!w.gate.IsOpen() && w.ispStep == step);
      continue;
    }
    VARNEL_FUZZ_CHECK(h.logLines.size() == linesBefore + 1);
    VARNEL_FUZZ_CHECK(w.gate.IsOpen() == (step < 2));
    const auto handed = LoggedBytes(h.logLines.back(), reportId);
    VARNEL_FUZZ_CHECK(handed.has_value());
    const bool framedHeader = length >= 5 && report[0] == 0x10 && report[1] == 0x02 &&
                              report[2] == 0x01 && report[3] == 0x00;
    const std::size_t n = std::min<std::size_t>(framedHeader ? report[4] + 8u : 64u, length);
    VARNEL_FUZZ_CHECK(handed->size() == n);
    VARNEL_FUZZ_CHECK(std::equal(handed->begin(), handed->end(), report.get()));

    // The channel assembles in the mode of the last request: framed in run mode, raw during
    // the ISP sequence.
    assembly.SetMode(step >= 2 ? kFormRaw : kFormFramed);
    for (const std::uint8_t byte : *handed) {
      const std::optional<BSTM> packet = assembly.Feed(byte);
      if (!packet) continue;
      const LCmd parsed(*packet);
      const std::array<std::uint8_t, 516> tableBefore = w.paramTable;
      const std::uint32_t keyBefore = w.scrambleKey;
      const std::int32_t roundBefore = w.paramRound;
      const std::bitset<11> arrivedBefore = w.paramArrived;
      const std::int32_t stepBefore = w.ispStep;
      const bool awaited = w.CurrentPhase() == engine::Phase::ParameterExchange;

      w.OnUsbPacket(*packet, 0);

      if (stepBefore == 1 && parsed.Command() == 0xA8 && awaited) {
        CheckParamReply(w, tableBefore, keyBefore, roundBefore, arrivedBefore, parsed);
      } else {
        VARNEL_FUZZ_CHECK(w.paramTable == tableBefore);
        VARNEL_FUZZ_CHECK(w.scrambleKey == keyBefore);
      }
      VARNEL_FUZZ_CHECK(w.ispStep >= 0 && w.ispStep <= 10);
      VARNEL_FUZZ_CHECK(w.imageOffset >= 0 && w.imageOffset <= w.imageLength);
    }
  }
  VARNEL_FUZZ_CHECK(std::equal(imageBefore.begin(), imageBefore.end(), w.imageBuffer.begin()));
  return 0;
}

}  // namespace varnel::fuzz
