// Fuzz entry of the update's receive path: input reports as the device sends them, in run mode
// through a real engine and during the ISP through the updater's sequence.
//
// Run mode goes through the seams only: a real engine on the virtual bus holds a bare virtual
// device (the running firmware's identity), its timers are manual (nothing runs out by chance)
// and its transcript records what became of each report. The input's reports are pushed by the
// device one after the other; each one is followed, through the transcript, the HID log, the
// device's written reports, the engine's outcomes and phases, against a model of what the engine
// must do: the gate, the bytes handed on, the channel's packets and queue, and the parameter
// exchange. A key the exchange derives is checked on the first DSP chunk the engine then
// writes. One engine serves every input: each input starts from Idle and ends with Close().
//
// During the ISP the reply gate's timing is real time, so the reports go to the updater's
// sequence (engine/isp_sequence.h) directly, through the same gate rule (one report per opening)
// and the channel's own raw assembly.
//
// Input: an 8-byte header, then reports.
//   header 0  value % 10: 0 idle (no command given), 1 run mode (the parameter exchange), 2 to 9
//             the ISP step the sequence is brought to before the reports come
//          1  run mode: records taken before the reports (value % 13, at most 11)
//          2  run mode: byte 0 of the parameter table (the key selector), 3  byte 2 (the mask)
//          4  ISP: bit 0, a whole sequence ran before this one (what carries over)
//          5-6 ISP: program packets answered before the reports in step 9
//          7  bit 0: run mode, the exchange is started (else nothing is: the gate stays
//             closed); ISP, the gate is open at the start
//   report [flags][size][size bytes]; as the device sends it: 64 bytes, cut or filled with
//          zeros, report id 0. ISP: flags bit 0 opens the gate first (as the reply gate's tick
//          does), bit 1 puts the byte sum the updater must echo into bytes 0 to 3.
//
// Checked in run mode: a closed gate drops a report without a trace in the HID log; an open one
// hands on exactly the report's first n bytes (a framed reply's length byte + 8, else 64, never
// more than the report holds); the device gets exactly the requests the exchange asks for, in
// the order the channel's queue lets them go; a parameter reply, while the exchange awaits one,
// is taken only as the record asked for, whole and inside the table; a number outside the table
// or a record cut short ends the update with the exchange's error, once; the key comes only from
// a selector that keeps the row inside the table, and it is the one the table gives; the
// progress counts the records taken. During the ISP: a reply is good exactly when it echoes its
// request's byte sum and holds the fields its step reads; each next request is the step's own,
// carries the next image bytes whatever packet number the updater answered, and its reply gate
// follows the rule; a bad reply stops the sequence at its step with the step's error; the image
// buffer is never touched.
#include <algorithm>
#include <array>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QObject>
#include <QString>
#include <QStringList>

#include "engine/dsp_download.h"
#include "engine/isp_sequence.h"
#include "engine/message_dialogs.h"
#include "engine/transcript.h"
#include "engine/update_engine.h"
#include "fuzz/entries/check.h"
#include "fuzz/entries/fuzz_entries.h"
#include "fuzz/entries/probe_channel.h"
#include "hid/virtual_bus.h"
#include "images/images.h"
#include "protocol/device.h"
#include "protocol/lcmd.h"
#include "tests/common/event_loop.h"
#include "tests/common/manual_timers.h"

namespace varnel::fuzz {

namespace {

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kReportBytes = 64;  // what the device sends after the report id
constexpr std::size_t kRecordBytes = 50;
constexpr std::size_t kFinalBytes = 16;
constexpr std::size_t kTableBytes = device::kParameterTableBytes;
constexpr int kWaitMs = 5000;  // for what must happen; it happens in far less

struct Report {
  std::uint8_t flags = 0;
  std::vector<std::uint8_t> bytes;  // as given, any length
};

// The report as the device sends it: 64 bytes, cut or filled with zeros.
std::vector<std::uint8_t> AsSent(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> sent(kReportBytes, 0);
  std::copy_n(bytes.begin(), std::min(bytes.size(), kReportBytes), sent.begin());
  return sent;
}

// How many bytes of a report the engine hands to the channel: a framed reply of the firmware
// (10 02 01 00, then its length byte) is its length byte + 8 bytes long, anything else 64;
// never more than the report holds.
std::size_t HandedOn(const std::vector<std::uint8_t>& report) {
  std::size_t n = kReportBytes;
  if (report.size() >= 5 && report[0] == 0x10 && report[1] == 0x02 && report[2] == 0x01 &&
      report[3] == 0x00) {
    n = report[4] + 8u;
  }
  return std::min(n, report.size());
}

// A framed command of the tool: 10 02 00 address length code payload 10 03, then the XOR of
// everything before.
BSTM Framed(std::uint8_t code, const std::vector<std::uint8_t>& payload = {}) {
  BSTM f{0x10, 0x02, 0x00, 0x01, static_cast<std::uint8_t>(payload.size() + 1), code};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(0x10);
  f.push_back(0x03);
  std::uint8_t check = 0;
  for (const std::uint8_t b : f) check = static_cast<std::uint8_t>(check ^ b);
  f.push_back(check);
  return f;
}

// A framed reply of the firmware: 10 02 01 00 length code payload 10 03 check.
std::vector<std::uint8_t> FirmwareReply(std::uint8_t code, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> f{0x10, 0x02, 0x01, 0x00, static_cast<std::uint8_t>(payload.size() + 1),
                              code};
  f.insert(f.end(), payload.begin(), payload.end());
  f.push_back(0x10);
  f.push_back(0x03);
  std::uint8_t check = 0;
  for (const std::uint8_t b : f) check = static_cast<std::uint8_t>(check ^ b);
  f.push_back(check);
  return f;
}

std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += kHex[bytes[i] >> 4];
    s += kHex[bytes[i] & 0x0F];
    s += ' ';
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// Run mode: the engine through its seams.

class CountingDialogs : public engine::MessageDialogs {
 public:
  void Show(Kind, const QString& text) override { texts.append(text); }
  QStringList texts;
};

// The received-report lines of the transcript ("R 00  ... -- taken", "... -- dropped: ...").
class ReceivedLines : public engine::Transcript {
 public:
  void Add(Clock::time_point, const std::string& text) override {
    if (text.rfind("R ", 0) != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(text);
  }
  using Transcript::Add;
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The reports written to the bare device (report id first), from its write handler's thread.
struct WrittenReports {
  std::vector<std::vector<std::uint8_t>> Reports() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reports;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mutex);
    return reports.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    reports.clear();
  }
  mutable std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> reports;
};

struct Harness {
  Harness() {
    if (QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "fuzz_receive";
      static char* argv[] = {name, nullptr};
      app = std::make_unique<QCoreApplication>(argc, argv);
    }
    device = std::make_shared<hid::VirtualDevice>(device::kVendorId, device::kRunProductId);
    device->SetWriteHandler([w = written](const std::uint8_t* report, std::size_t length) {
      std::lock_guard<std::mutex> lock(w->mutex);
      w->reports.emplace_back(report, report + length);
    });
    bus.Plug(device);
    engine::EngineSetup setup;
    setup.bus = &bus;
    setup.tables = &images::BuiltinTables();
    setup.dialogs = &dialogs;
    setup.transcript = &received;
    setup.timers = &timers;
    updateEngine = std::make_unique<engine::UpdateEngine>(setup);
    // The lines of reports taken (the lines of reports written come too, from the writer
    // thread).
    QObject::connect(updateEngine.get(), &engine::UpdateEngine::hidLogLine,
                     [this](const QString& line) {
                       if (line.startsWith(QLatin1String("R "))) logLines.append(line);
                     });
    QObject::connect(updateEngine.get(), &engine::UpdateEngine::updateEnded,
                     [this](const engine::UpdateOutcome& o) { outcomes.push_back(o); });
    QObject::connect(updateEngine.get(), &engine::UpdateEngine::phaseProgressChanged,
                     [this](const engine::PhaseProgress& p) {
                       if (p.total == 11) exchangeProgress = p;
                     });
    VARNEL_FUZZ_CHECK(testing::RunUntil([this] { return updateEngine->HeldDevice().has_value(); },
                                        kWaitMs));
    // The DSP image the download sends (its first chunk shows the key).
    dspImage.resize(images::kImageBufferSize);
    dspLength = images::BuildDspImage(images::BuiltinTables().dspProgramWords, dspImage.data(),
                                      dspImage.size());
  }

  // Threads joined before the process's statics go.
  void Shutdown() {
    if (updateEngine) updateEngine->Shutdown();
    updateEngine.reset();
    bus.Unplug(device);
  }

  void Clear() {
    dialogs.texts.clear();
    received.Clear();
    written->Clear();
    logLines.clear();
    outcomes.clear();
    exchangeProgress = {};
  }

  std::unique_ptr<QCoreApplication> app;
  hid::VirtualBus bus;
  std::shared_ptr<WrittenReports> written = std::make_shared<WrittenReports>();
  std::shared_ptr<hid::VirtualDevice> device;
  CountingDialogs dialogs;
  ReceivedLines received;
  testing::ManualTimers timers;  // every timer of the engine moves only when told
  std::unique_ptr<engine::UpdateEngine> updateEngine;
  QStringList logLines;
  std::vector<engine::UpdateOutcome> outcomes;
  engine::PhaseProgress exchangeProgress;
  std::vector<std::uint8_t> dspImage;
  std::int32_t dspLength = 0;
};

Harness& TheHarness() {
  static Harness* harness = [] {
    auto* h = new Harness();  // lives as long as the process
    std::atexit([] { TheHarness().Shutdown(); });
    return h;
  }();
  return *harness;
}

// What the engine must do with the reports of the running firmware: the model.
class RunModel {
 public:
  enum class Effect { None, Failed, Done };

  // The exchange begun: a fresh channel, the open action written, record 0's request queued.
  void Begin() {
    assembly_.SetMode(kFormFramed);  // the exchange's requests are framed: so are its replies
    channelOpen_ = true;
    exchangeRunning_ = true;
    Send(Framed(device::kOpenActionCode));
    Send(Framed(device::kParameterCode, {0x00}));
  }

  bool GateOpen() const { return channelOpen_; }
  bool ExchangeRunning() const { return exchangeRunning_; }
  bool Done() const { return done_; }
  std::uint32_t Key() const { return key_; }
  // The records the progress has counted: each one taken, but not the last when the table it
  // completes is refused.
  int RecordsCounted() const { return counted_; }
  const std::vector<BSTM>& Writes() const { return writes_; }

  // A report taken: its bytes handed on, assembled, each packet delivered. Returns what the
  // last packet did to the update.
  Effect Take(const std::vector<std::uint8_t>& handed) {
    Effect effect = Effect::None;
    for (const std::uint8_t byte : handed) {
      if (!channelOpen_) break;  // a refusal released the channel: the rest goes nowhere
      const std::optional<BSTM> packet = assembly_.Feed(byte);
      if (packet) {
        const Effect e = Deliver(*packet);
        if (e != Effect::None) effect = e;
      }
    }
    return effect;
  }

 private:
  // The channel: one request awaits its reply, the rest wait in order.
  void Send(const BSTM& request) {
    if (!inFlight_) {
      inFlight_ = true;
      writes_.push_back(request);
    } else {
      queue_.push_back(request);
    }
  }

  Effect Deliver(const BSTM& packet) {
    const Effect effect = Handle(LCmd(packet));
    if (!channelOpen_) return effect;  // released inside the delivery: nothing more goes out
    if (!queue_.empty()) {
      writes_.push_back(queue_.front());
      queue_.erase(queue_.begin());
    } else {
      inFlight_ = false;
    }
    return effect;
  }

  // The parameter exchange, as the firmware's records must be taken.
  Effect Handle(const LCmd& reply) {
    if (!exchangeRunning_ || reply.Command() != device::kParameterCode) return Effect::None;
    const BSTM& p = reply.Payload();
    if (p.empty() || p[0] > 10) return Refuse();
    const std::uint8_t record = p[0];
    if (arrived_.test(record) || record != round_) return Effect::None;
    const std::size_t count = record == 10 ? kFinalBytes : kRecordBytes;
    if (p.size() < 1 + count) return Refuse();
    std::copy_n(p.begin() + 1, count, table_.begin() + static_cast<std::ptrdiff_t>(kRecordBytes * record));
    arrived_.set(record);
    ++round_;
    if (round_ == 1) Send(Framed(0x1A, {0x01, 0x00, 0x01, 0x00}));
    if (round_ < 11) {
      counted_ = round_;
      Send(Framed(device::kParameterCode, {static_cast<std::uint8_t>(round_)}));
      return Effect::None;
    }
    exchangeRunning_ = false;
    // The row the selector picks: 5 + 16 * selector, 8 bytes, inside the 516-byte table.
    if (table_[0] > 31) return Refuse();
    const std::size_t row = 5 + 16 * std::size_t{table_[0]};
    key_ = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      // The mask (table byte 2) is applied to both bytes of each folded pair: it cancels.
      key_ |= static_cast<std::uint32_t>(table_[row + j] ^ table_[row + j + 4]) << (8 * j);
    }
    counted_ = round_;
    done_ = true;
    return Effect::Done;
  }

  Effect Refuse() {
    exchangeRunning_ = false;
    channelOpen_ = false;
    inFlight_ = false;
    queue_.clear();
    return Effect::Failed;
  }

  SilentOwner owner_;
  ProbeChannel assembly_{&owner_};  // the channel's own framed assembly, fresh with the channel
  bool channelOpen_ = false;
  bool exchangeRunning_ = false;
  bool done_ = false;
  bool inFlight_ = false;
  std::vector<BSTM> queue_;
  std::vector<BSTM> writes_;
  std::array<std::uint8_t, kTableBytes> table_{};
  std::bitset<11> arrived_;
  int round_ = 0;
  int counted_ = 0;
  std::uint32_t key_ = 0;
};

// The good record `n` the header asks for: record 0 carries the selector and the mask.
std::vector<std::uint8_t> GoodRecord(int n, std::uint8_t selector, std::uint8_t mask) {
  std::vector<std::uint8_t> payload(1 + (n == 10 ? kFinalBytes : kRecordBytes), 0);
  payload[0] = static_cast<std::uint8_t>(n);
  if (n == 0) {
    payload[1] = selector;
    payload[3] = mask;
  }
  return FirmwareReply(device::kParameterCode, payload);
}

// Pushes one report and follows it until the engine has done with it what the model says.
void PushAndFollow(Harness& h, RunModel& model, const std::vector<std::uint8_t>& given) {
  engine::UpdateEngine& e = *h.updateEngine;
  const std::vector<std::uint8_t> report = AsSent(given);
  const std::size_t linesBefore = h.received.Count();
  const qsizetype logBefore = h.logLines.size();
  const std::size_t outcomesBefore = h.outcomes.size();
  const bool taken = model.GateOpen();
  h.device->PushInput(report);
  // The transcript has a line for every report the engine looked at, taken or dropped.
  VARNEL_FUZZ_CHECK(testing::RunUntil([&] { return h.received.Count() > linesBefore; }, kWaitMs));
  const std::string line = h.received.Lines().at(linesBefore);
  if (!taken) {
    VARNEL_FUZZ_CHECK(line.find(" -- dropped: the gate is closed") != std::string::npos);
    VARNEL_FUZZ_CHECK(h.logLines.size() == logBefore);
    return;
  }
  const std::size_t n = HandedOn(report);
  const std::string handed = "R 00  " + Hex(report.data(), n);
  VARNEL_FUZZ_CHECK(line.rfind(handed + " -- taken", 0) == 0);
  VARNEL_FUZZ_CHECK(h.logLines.size() == logBefore + 1);
  VARNEL_FUZZ_CHECK(h.logLines.back().toStdString() == handed);

  const std::vector<std::uint8_t> bytes(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(n));
  const RunModel::Effect effect = model.Take(bytes);
  // The requests its packets let go are written before the next report comes (the channel's
  // writer thread takes received bytes before the next write, so a refusal in the next report
  // could otherwise end the channel with a request still unwritten).
  testing::RunUntil([&] { return h.written->Count() >= model.Writes().size(); }, kWaitMs);
  switch (effect) {
    case RunModel::Effect::None:
      break;
    case RunModel::Effect::Failed:
      // Refused: the update ends with the exchange's error, once; the channel goes with it.
      VARNEL_FUZZ_CHECK(testing::RunUntil([&] { return h.outcomes.size() > outcomesBefore; }, kWaitMs));
      VARNEL_FUZZ_CHECK(h.outcomes.size() == 1);
      VARNEL_FUZZ_CHECK(h.outcomes[0].kind == engine::OutcomeKind::Failed);
      VARNEL_FUZZ_CHECK(h.outcomes[0].reason == engine::EndReason::BadReply);
      VARNEL_FUZZ_CHECK(h.outcomes[0].phase == engine::Phase::ParameterExchange);
      VARNEL_FUZZ_CHECK(h.outcomes[0].text == QLatin1String("Parameter Data Error !!"));
      VARNEL_FUZZ_CHECK(h.dialogs.texts == QStringList{QStringLiteral("Parameter Data Error !!")});
      VARNEL_FUZZ_CHECK(e.CurrentPhase() == engine::Phase::Idle);
      break;
    case RunModel::Effect::Done:
      VARNEL_FUZZ_CHECK(testing::RunUntil(
          [&] { return e.CurrentPhase() == engine::Phase::DspDue; }, kWaitMs));
      VARNEL_FUZZ_CHECK(h.outcomes.empty());
      break;
  }
}

int RunModeReceive(const std::uint8_t* header, const std::vector<Report>& reports, bool command) {
  Harness& h = TheHarness();
  engine::UpdateEngine& e = *h.updateEngine;
  e.Close();  // an input whose check failed (in the replay test) may have left an update
  testing::RunFor(1);
  h.Clear();
  VARNEL_FUZZ_CHECK(e.CurrentPhase() == engine::Phase::Idle);
  VARNEL_FUZZ_CHECK(e.Connection() == engine::ConnectionState::Run);

  RunModel model;
  if (command) {
    VARNEL_FUZZ_CHECK(e.CurrentOffers().security);
    e.ExchangeParameters();
    model.Begin();
    VARNEL_FUZZ_CHECK(e.CurrentPhase() == engine::Phase::ParameterExchange);
    // The records the header says were taken before, each as the firmware sends it.
    const int before = std::min(header[1] % 13, 11);
    for (int n = 0; n < before; ++n) {
      PushAndFollow(h, model, GoodRecord(n, header[2], header[3]));
    }
  }
  for (const Report& r : reports) {
    PushAndFollow(h, model, r.bytes);
  }
  // Every packet has reached the exchange once it has ended: records that name no record of the
  // table end it (after completing whatever frame the input left unfinished).
  while (model.ExchangeRunning()) {
    PushAndFollow(h, model, FirmwareReply(device::kParameterCode, {0xFF}));
  }
  // The device got exactly the requests the model let go, in that order.
  const std::vector<BSTM>& expected = model.Writes();
  testing::RunUntil([&] { return h.written->Count() >= expected.size(); }, kWaitMs);
  testing::RunFor(2);
  const std::vector<std::vector<std::uint8_t>> written = h.written->Reports();
  VARNEL_FUZZ_CHECK(written.size() == expected.size());
  for (std::size_t i = 0; i < written.size(); ++i) {
    VARNEL_FUZZ_CHECK(written[i].size() > expected[i].size() && written[i][0] == 0x00);
    VARNEL_FUZZ_CHECK(std::equal(expected[i].begin(), expected[i].end(), written[i].begin() + 1));
  }
  if (command) {
    VARNEL_FUZZ_CHECK(h.exchangeProgress.done == model.RecordsCounted());
  }

  if (model.Done()) {
    // The download starts at the tick; the reply to its open action lets chunk 0 go, scrambled
    // with the key the exchange derived.
    VARNEL_FUZZ_CHECK(h.timers.Fire("tmRunStep"));
    VARNEL_FUZZ_CHECK(e.CurrentPhase() == engine::Phase::DspDownload);
    VARNEL_FUZZ_CHECK(h.timers.Fire("tmDspProgram"));
    h.device->PushInput(FirmwareReply(device::kOpenActionCode, {}));
    const std::size_t chunkAt = written.size() + 1;
    VARNEL_FUZZ_CHECK(testing::RunUntil([&] { return h.written->Count() > chunkAt; }, kWaitMs));
    const std::vector<std::uint8_t> chunk = h.written->Reports().at(chunkAt);
    engine::DspDownload reference;
    const BSTM first = reference.Begin(h.dspImage.data(), h.dspLength, h.dspImage.size(), model.Key());
    VARNEL_FUZZ_CHECK(chunk.size() > first.size());
    VARNEL_FUZZ_CHECK(std::equal(first.begin(), first.end(), chunk.begin() + 1));
    VARNEL_FUZZ_CHECK(h.outcomes.empty());
  }
  // Back to Idle for the next input.
  e.Close();
  VARNEL_FUZZ_CHECK(e.CurrentPhase() == engine::Phase::Idle);
  VARNEL_FUZZ_CHECK(h.outcomes.size() <= 1);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The ISP: the updater's sequence directly.

struct Image {
  Image() : bytes(images::kImageBufferSize, 0) {
    length = images::LoadHexImage(images::BuiltinTables().mcuHexLines, bytes.data(), bytes.size(),
                                  images::kMcuMaxBytes)
                 .imageLength;
  }
  std::vector<std::uint8_t> bytes;
  std::int32_t length = 0;
};

const Image& TheImage() {
  static const Image image;
  return image;
}

// The payload bytes the reply to `step` must hold: the packet number (bytes 0 to 3 after a
// program packet, byte 0 otherwise), then the identity word or the two configuration words.
std::size_t FieldsRead(std::int32_t step) {
  switch (step) {
    case engine::kIspProgramData:
      return 4;
    case engine::kIspDeviceId:
      return 8;
    case engine::kIspReadConfig:
      return 12;
    default:
      return 1;
  }
}

std::uint8_t RequestCode(std::int32_t step) {
  static constexpr std::uint8_t kCodes[] = {0x80, 0x81, 0x82, 0x83, 0x84, 0x81, 0x85, 0x00, 0x86};
  return kCodes[step - engine::kIspConnect];
}

std::uint32_t ByteSum(const BSTM& bytes) {
  std::uint32_t sum = 0;
  for (const std::uint8_t b : bytes) sum += b;
  return sum;
}

// The sequence with a model of what it must answer: how far the image has been sent, the
// configuration words carried over.
class IspRun {
 public:
  IspRun(const Image& image, std::int64_t carriedOffset, std::uint32_t config0, std::uint32_t config1)
      : image_(image), offset_(carriedOffset), config0_(config0), config1_(config1) {}

  engine::IspSequence& Sequence() { return seq_; }
  const engine::IspRequest& Awaited() const { return request_; }
  bool Awaiting() const { return seq_.AwaitedStep() >= engine::kIspConnect && seq_.AwaitedStep() <= engine::kIspProgramData; }
  std::int64_t Offset() const { return offset_; }
  std::uint32_t Config0() const { return config0_; }
  std::uint32_t Config1() const { return config1_; }

  void Begin() {
    request_ = seq_.Begin(image_.bytes.data(), image_.length, image_.bytes.size());
    CheckRequest(request_, engine::kIspConnect, 0);
  }

  // A good reply to the awaited request, with `value` after the echo.
  BSTM GoodReply(std::uint32_t value) const {
    BSTM r(kReportBytes, 0);
    for (std::size_t i = 0; i < 4; ++i) {
      r[i] = static_cast<std::uint8_t>(request_.checksum >> (8 * i));
      r[4 + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
    return r;
  }

  // One reply to the awaited request, checked against what the sequence must answer.
  void Reply(const BSTM& packet) {
    const std::int32_t step = seq_.AwaitedStep();
    const LCmd reply(packet);
    const BSTM& payload = reply.Payload();
    const bool good = reply.Value() == request_.checksum && payload.size() >= FieldsRead(step);
    VARNEL_FUZZ_CHECK(seq_.Echoes(reply) == (reply.Value() == request_.checksum));
    const engine::IspResult result = seq_.OnReply(reply);
    if (!good) {
      VARNEL_FUZZ_CHECK(result.kind == engine::IspResult::Kind::Failed);
      VARNEL_FUZZ_CHECK(result.failedStep == step);
      VARNEL_FUZZ_CHECK(result.error != nullptr);
      VARNEL_FUZZ_CHECK(std::strcmp(result.error, engine::IspSequence::StepFailure(step).error) == 0);
      VARNEL_FUZZ_CHECK(seq_.AwaitedStep() == engine::kIspIdle);
      return;
    }
    VARNEL_FUZZ_CHECK(result.kind == engine::IspResult::Kind::Next);
    std::int32_t next = step + 1;
    std::uint32_t packetNo = payload[0];
    if (step == engine::kIspProgramData) {
      packetNo = Le32(payload.data());
      next = offset_ < image_.length ? engine::kIspProgramData : engine::kIspReset;
    }
    if (step == engine::kIspDeviceId) {
      char note[64];
      std::snprintf(note, sizeof note, "Device ID : %08X, %08X, %08X", Le32(payload.data() + 4),
                    config0_, config1_);
      VARNEL_FUZZ_CHECK(result.note.has_value() && *result.note == note);
      VARNEL_FUZZ_CHECK(seq_.DeviceId() == Le32(payload.data() + 4));
    } else {
      VARNEL_FUZZ_CHECK(!result.note.has_value());
    }
    if (step == engine::kIspReadConfig) {
      config0_ = Le32(payload.data() + 4);
      config1_ = Le32(payload.data() + 8);
      VARNEL_FUZZ_CHECK(seq_.Config0() == config0_ && seq_.Config1() == config1_);
    }
    request_ = result.next;
    CheckRequest(request_, next, packetNo);
  }

 private:
  // The request of `step` as the sequence must build it after a reply that carried `packetNo`.
  void CheckRequest(const engine::IspRequest& r, std::int32_t step, std::uint32_t packetNo) {
    VARNEL_FUZZ_CHECK(r.step == step);
    VARNEL_FUZZ_CHECK(r.bytes.size() == device::kIspPacketBytes);
    VARNEL_FUZZ_CHECK(r.bytes[0] == RequestCode(step));
    VARNEL_FUZZ_CHECK(r.checksum == ByteSum(r.bytes));
    if (step == engine::kIspProgramData || step == engine::kIspReset) {
      VARNEL_FUZZ_CHECK(Le32(r.bytes.data() + 4) == packetNo + 1u);
    }
    if (step == engine::kIspStartProgram) {
      VARNEL_FUZZ_CHECK(Le32(r.bytes.data() + 12) == static_cast<std::uint32_t>(image_.length));
      VARNEL_FUZZ_CHECK(std::equal(image_.bytes.begin(), image_.bytes.begin() + 48, r.bytes.begin() + 16));
      offset_ = 48;
    }
    if (step == engine::kIspProgramData) {
      // The next image bytes, whatever packet number the updater answered.
      const std::int64_t count = std::min<std::int64_t>(56, image_.length - offset_);
      VARNEL_FUZZ_CHECK(count > 0);
      const auto from = image_.bytes.begin() + static_cast<std::ptrdiff_t>(offset_);
      VARNEL_FUZZ_CHECK(std::equal(from, from + static_cast<std::ptrdiff_t>(count), r.bytes.begin() + 8));
      offset_ += count;
    }
    if (step == engine::kIspReset) {
      VARNEL_FUZZ_CHECK(!r.awaitsReply && r.gateMs == 0);
      VARNEL_FUZZ_CHECK(seq_.AwaitedStep() == engine::kIspIdle);
      VARNEL_FUZZ_CHECK(seq_.ProgressDone() == seq_.ProgressMaximum());
      return;
    }
    VARNEL_FUZZ_CHECK(r.awaitsReply);
    VARNEL_FUZZ_CHECK(seq_.AwaitedStep() == step);
    // The reply gate: 1000 ms after Start Program, 20 ms while more than one packet of image
    // remains, 200 ms otherwise (before Start Program, by what the previous sequence sent).
    const int gate = step == engine::kIspStartProgram ? 1000 : offset_ + 56 < image_.length ? 20 : 200;
    VARNEL_FUZZ_CHECK(r.gateMs == gate);
  }

  const Image& image_;
  engine::IspSequence seq_;
  engine::IspRequest request_;
  std::int64_t offset_;
  std::uint32_t config0_;
  std::uint32_t config1_;
};

int IspReceive(const std::uint8_t* header, const std::vector<Report>& reports) {
  const Image& image = TheImage();
  const std::vector<std::uint8_t> imageBefore = image.bytes;
  const std::int32_t target = header[0] % 10;

  // A whole sequence before this one, answered well, when the header says so.
  std::int64_t carried = 0;
  std::uint32_t config0 = 0;
  std::uint32_t config1 = 0;
  engine::IspSequence sequence;
  if ((header[4] & 1) != 0) {
    IspRun first(image, 0, 0, 0);
    first.Begin();
    std::uint32_t value = 1;
    while (first.Awaiting()) first.Reply(first.GoodReply(value++));
    carried = first.Offset();
    config0 = first.Config0();
    config1 = first.Config1();
    sequence = first.Sequence();
  }
  IspRun run(image, carried, config0, config1);
  run.Sequence() = sequence;  // what carries over
  run.Begin();
  // Brought to the step the header names with good replies, and in step 9 as far into the image
  // as it says.
  std::uint32_t value = 0x01020304;
  while (run.Awaiting() && run.Awaited().step < target) run.Reply(run.GoodReply(value++));
  if (target == engine::kIspProgramData) {
    const int packets = (header[5] | header[6] << 8) % (image.length / 56 + 2);
    for (int i = 0; i < packets && run.Awaiting(); ++i) run.Reply(run.GoodReply(value++));
  }

  // The reports: one taken per opening of the gate, its first n bytes handed to the channel's
  // raw assembly, each 64-byte packet the reply to the step awaiting one.
  bool gate = (header[7] & 1) != 0;
  SilentOwner owner;
  ProbeChannel assembly(&owner);
  assembly.SetMode(kFormRaw);
  for (const Report& r : reports) {
    if ((r.flags & 1) != 0) gate = true;
    std::vector<std::uint8_t> report = AsSent(r.bytes);
    if ((r.flags & 2) != 0) {
      for (std::size_t i = 0; i < 4; ++i) {
        report[i] = static_cast<std::uint8_t>(run.Awaited().checksum >> (8 * i));
      }
    }
    if (!gate || !run.Awaiting()) continue;
    gate = false;
    const std::size_t n = HandedOn(report);
    for (std::size_t i = 0; i < n && run.Awaiting(); ++i) {
      const std::optional<BSTM> packet = assembly.Feed(report[i]);
      if (packet) {
        VARNEL_FUZZ_CHECK(packet->size() == kReportBytes);
        run.Reply(*packet);
      }
    }
  }
  VARNEL_FUZZ_CHECK(image.bytes == imageBefore);
  return 0;
}

}  // namespace

int FuzzReceive(const std::uint8_t* data, std::size_t size) {
  if (size < kHeaderBytes) return 0;
  std::vector<Report> reports;
  std::size_t pos = kHeaderBytes;
  while (pos + 2 <= size) {
    Report r;
    r.flags = data[pos];
    const std::size_t length = std::min<std::size_t>(data[pos + 1], size - pos - 2);
    pos += 2;
    r.bytes.assign(data + pos, data + pos + length);
    pos += length;
    reports.push_back(std::move(r));
  }
  const int step = data[0] % 10;
  if (step >= engine::kIspConnect) {
    return IspReceive(data, reports);
  }
  return RunModeReceive(data, reports, step == 1 && (data[7] & 1) != 0);
}

}  // namespace varnel::fuzz
