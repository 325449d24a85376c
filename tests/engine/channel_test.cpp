// The engine's side of the channel, as the device and the HID log see it: the output report each
// packet becomes and its log line, the lines of the reports the channel is given (in the order
// of the wire), what the run-mode gate lets through (nothing while no channel is open, nothing
// older than the channel), a request that cannot be written, and read errors.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "engine/texts.h"
#include "protocol/commands.h"
#include "protocol/device.h"
#include "tests/common/workflow_helpers.h"
#include "tests/engine/engine_fixture.h"

namespace varnel::testing {
namespace {

using Kind = engine::MessageDialogs::Kind;
using engine::EndReason;
using engine::OutcomeKind;
using engine::Phase;
using engine::UpdateEngine;
using Bytes = std::vector<std::uint8_t>;

Bytes Counting(std::size_t n, std::uint8_t first) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(first + i);
  return v;
}

// A HID log line: its head ("W 00  ", "R 00  ") then "NN " per byte.
QString Line(const char* head, const Bytes& bytes) {
  QString line = QString::fromLatin1(head);
  for (const std::uint8_t b : bytes) {
    line += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
  }
  return line;
}

// The bytes of a HID log line.
Bytes LineBytes(const QString& line) {
  Bytes bytes;
  for (const QString& hex : line.mid(6).split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
    bytes.push_back(static_cast<std::uint8_t>(hex.toUInt(nullptr, 16)));
  }
  return bytes;
}

// A framed reply of the running firmware, padded to a whole report.
Bytes FramedReport(std::uint8_t code, const std::vector<std::uint8_t>& payload) {
  Bytes report = FramedReply(code, payload);
  report.resize(64, 0xEE);
  return report;
}

class ChannelTest : public EngineFixture {
 protected:
  // Collects every HID log line the engine makes (it makes them only while one listens).
  void Capture(UpdateEngine& e) {
    QObject::connect(&e, &UpdateEngine::hidLogLine, &e,
                     [this](const QString& l) { lines.push_back(l); });
  }
  QStringList LinesStartingWith(const char* head) const {
    QStringList out;
    for (const QString& l : lines) {
      if (l.startsWith(QLatin1String(head))) out << l;
    }
    return out;
  }
  // Gives the command that writes a first request: Security on the running firmware (code
  // 0x10, framed), Start Program on the updater (Connect, an ISP request).
  static bool PressFirstRequest(UpdateEngine& e, bool updater) {
    return updater ? Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate)
                   : Press(e, &engine::Offers::security, &UpdateEngine::ExchangeParameters);
  }

  QStringList lines;
};

// Each packet becomes exactly one output report of the device's length: report id 0, the
// packet, zeros; bytes that do not fit are not sent, but the log line shows the whole packet.
TEST_F(ChannelTest, EachPacketIsOneOutputReportOfTheDevicesLength) {
  struct Case {
    const char* name;
    bool updater;
    std::uint16_t reportLength;
    std::size_t packetLength;
  };
  const Case cases[] = {
      {"a framed command padded to 65 bytes", false, 65, 9},
      {"a framed command cut to 9 bytes", false, 9, 9},
      {"an ISP request cut to 65 bytes", true, 65, 70},
      {"an ISP request cut to 33 bytes", true, 33, 70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    auto device = std::make_shared<hid::VirtualDevice>(
        kVendor, c.updater ? kUpdateProduct : kRunProduct, c.reportLength);
    auto written = std::make_shared<std::vector<Bytes>>();
    auto mutex = std::make_shared<std::mutex>();
    device->SetWriteHandler([written, mutex](const std::uint8_t* r, std::size_t n) {
      std::lock_guard<std::mutex> lock(*mutex);
      written->emplace_back(r, r + n);
    });
    bus.Plug(device);
    UpdateEngine& e = MakeEngine();
    Capture(e);
    ASSERT_TRUE(WaitForConnection(c.updater ? engine::ConnectionState::Update
                                            : engine::ConnectionState::Run));
    ASSERT_TRUE(PressFirstRequest(e, c.updater));
    const auto writtenCount = [&] {
      std::lock_guard<std::mutex> lock(*mutex);
      return written->size();
    };
    ASSERT_TRUE(RunUntil([&] { return writtenCount() == 1 && !lines.isEmpty(); }));
    RunFor(100);  // nothing more goes out: the request awaits its reply

    ASSERT_EQ(lines.size(), 1);
    const Bytes packet = LineBytes(lines[0]);
    ASSERT_EQ(packet.size(), c.packetLength) << lines[0].toStdString();
    if (c.updater) {
      EXPECT_EQ(packet[0], 0x80) << "Connect";
    } else {
      EXPECT_EQ(packet, EncodePacket(CM_MCS_CMD(1, device::kOpenActionCode), kFormFramed));
    }
    Bytes expected(c.reportLength, 0);
    for (std::size_t i = 0; i < packet.size() && i + 1 < expected.size(); ++i) {
      expected[i + 1] = packet[i];
    }
    std::lock_guard<std::mutex> lock(*mutex);
    ASSERT_EQ(written->size(), 1u);
    EXPECT_EQ((*written)[0], expected);
    DestroyEngine();
    bus.Unplug(device);
  }
}

// The log line of a report the channel is given shows what the channel gets: a framed reply as
// long as its length byte says, anything else as its 64 bytes, never more than the report.
TEST_F(ChannelTest, ReadLinesShowWhatTheChannelIsGiven) {
  Bytes longFrame = {0x10, 0x02, 0x01, 0x00, 0xF0, 0x53, 0x00, 0x01};
  longFrame.resize(64, 0x11);
  struct Case {
    const char* name;
    Bytes report;
    Bytes shown;
  };
  const Case cases[] = {
      {"a framed reply: the frame", FramedReport(0x12, {0x01, 0x02}),
       FramedReply(0x12, {0x01, 0x02})},
      {"a raw report: its 64 bytes", Counting(64, 0x30), Counting(64, 0x30)},
      // Last: the channel waits for the rest of this frame.
      {"a frame longer than the report: the report", longFrame, longFrame},
  };
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  Capture(e);
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
  ASSERT_TRUE(PressFirstRequest(e, false));
  ASSERT_TRUE(RunUntil([&] { return WriteCount() == 1; }));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    device->PushInput(c.report);
    ASSERT_TRUE(RunUntil([&] { return !LinesStartingWith("R ").isEmpty(); }));
    RunFor(50);
    EXPECT_EQ(LinesStartingWith("R "), QStringList{Line("R 00  ", c.shown)});
  }
  EXPECT_TRUE(record.outcomes.empty()) << "none of these is a parameter record";
}

// While no channel is open the gate is closed: a report is not taken. A report that reached the
// host before the channel was opened is not taken either, even when the engine handles it
// afterwards (the firmware's answer to something earlier). The first one after it is.
TEST_F(ChannelTest, NothingOlderThanTheChannelIsTaken) {
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
  Capture(e);
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
  device->PushInput(FramedReport(0x21, {}));
  RunFor(200);
  EXPECT_TRUE(LinesStartingWith("R ").isEmpty()) << "taken while no channel was open";

  device->PushInput(FramedReport(0x22, {}));
  // No event is handled in between: the report is older than the channel opened here.
  ASSERT_TRUE(PressFirstRequest(e, false));
  RunFor(200);
  EXPECT_TRUE(LinesStartingWith("R ").isEmpty()) << "taken though it came before the channel";

  device->PushInput(FramedReport(0x23, {}));
  ASSERT_TRUE(RunUntil([&] { return !LinesStartingWith("R ").isEmpty(); }));
  EXPECT_EQ(LinesStartingWith("R "), QStringList{Line("R 00  ", FramedReply(0x23, {}))});
}

// Through a whole exchange with the simulated firmware (Security: the parameter records, the
// DSP download, the closing exchange), the log shows each request before the reply it
// provoked, one reply per request, each with the request's code; the last command gets none.
TEST_F(ChannelTest, LogLinesFollowTheWire) {
  PlugSim(false);
  UpdateEngine& e = MakeEngine();
  Capture(e);
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
  ASSERT_TRUE(PressFirstRequest(e, false));
  ASSERT_TRUE(WaitForOutcomes(1, 30000));
  ASSERT_TRUE(record.outcomes[0].ok()) << record.outcomes[0].text.toStdString();
  ASSERT_GE(lines.size(), 4);
  EXPECT_EQ(lines[0], Line("W 00  ", EncodePacket(CM_MCS_CMD(1, device::kOpenActionCode),
                                                  kFormFramed)));
  for (qsizetype i = 0; i + 1 < lines.size(); i += 2) {
    SCOPED_TRACE(lines[i].toStdString());
    ASSERT_TRUE(lines[i].startsWith(QLatin1String("W 00  10 02 ")));
    ASSERT_TRUE(lines[i + 1].startsWith(QLatin1String("R 00  10 02 01 00 ")))
        << lines[i + 1].toStdString();
    // The code: byte 5 of both frames.
    EXPECT_EQ(LineBytes(lines[i + 1]).at(5), LineBytes(lines[i]).at(5));
  }
  ASSERT_EQ(lines.size() % 2, 1) << "the last command is not answered";
  EXPECT_EQ(lines.back(), Line("W 00  ", EncodePacket(CM_MCS_CMD(1, 0x04), kFormFramed)));
}

// A request that cannot be written gets no reply: a step that awaits one ends at once with its
// error (its deadline never ran out here), and the log says the write failed. The reset into
// the updater is an exception: a device that resets at once may be gone before that write
// returns, so the wait for the updater goes on to its own deadline. A report that comes
// afterwards changes nothing.
TEST_F(ChannelTest, ARequestThatCannotBeWrittenEndsItsStepAtOnce) {
  struct Case {
    const char* name;
    bool updater;  // the updater held, else the running firmware
    bool engine::Offers::*offer;
    void (UpdateEngine::*command)();
    bool endsAtOnce;
    EndReason reason;
    Phase phase;
    std::int32_t ispStep;
    const char* text;
  };
  const Case cases[] = {
      {"Connect", true, &engine::Offers::start, &UpdateEngine::StartUpdate, true, EndReason::WriteFailed, Phase::Isp, 2,
       engine::texts::kIspStartError},
      {"the parameter exchange", false, &engine::Offers::security,
       &UpdateEngine::ExchangeParameters, true,
       EndReason::WriteFailed, Phase::ParameterExchange, 0, engine::texts::kDspProgramError},
      {"the reset into the updater", false, &engine::Offers::start, &UpdateEngine::StartUpdate,
       false,
       EndReason::NoReply, Phase::EnteringUpdater, 0, engine::texts::kIspStartError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    dialogs.entries.clear();
    auto device = PlugDevice(c.updater ? kUpdateProduct : kRunProduct);
    device->SetWritesFail(true);
    UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
    Capture(e);
    ASSERT_TRUE(WaitForConnection(c.updater ? engine::ConnectionState::Update
                                            : engine::ConnectionState::Run));
    ASSERT_TRUE(Press(e, c.offer, c.command));
    ASSERT_TRUE(RunUntil([&] { return lines.contains(QStringLiteral("W 00  write failed")); }));
    if (c.endsAtOnce) {
      ASSERT_TRUE(WaitForOutcomes(1));
    } else {
      RunFor(300);
      ASSERT_TRUE(record.outcomes.empty());
      EXPECT_EQ(e.CurrentPhase(), c.phase) << engine::PhaseName(e.CurrentPhase());
      ASSERT_TRUE(timers->Fire("tmDeadline"));
      ASSERT_EQ(record.outcomes.size(), 1u);
    }
    const engine::UpdateOutcome& o = record.outcomes[0];
    EXPECT_EQ(o.kind, OutcomeKind::Failed);
    EXPECT_EQ(o.reason, c.reason) << engine::ReasonName(o.reason);
    EXPECT_EQ(o.phase, c.phase) << engine::PhaseName(o.phase);
    EXPECT_EQ(o.ispStep, c.ispStep);
    EXPECT_EQ(o.text, QLatin1String(c.text));
    EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.text)});
    ASSERT_TRUE(lines[0].startsWith(QLatin1String("W 00  ")));
    EXPECT_EQ(lines[1], QStringLiteral("W 00  write failed"));

    device->SetWritesFail(false);
    device->PushInput(FramedReport(device::kOpenActionCode, {}));
    RunFor(200);
    EXPECT_EQ(record.outcomes.size(), 1u);
    EXPECT_TRUE(LinesStartingWith("R ").isEmpty());
    EXPECT_EQ(WriteCount(), 0u);
    DestroyEngine();
    bus.Unplug(device);
  }
}

// A read that fails tells the user the system's text of the error, and changes nothing else:
// the device stays held and the engine goes on as before. The one exception: a read that fails
// because the device has gone, while it is meant to leave (after the reset into the updater).
// The gone error reaches the engine only once the device has stayed listed for 2 s.
TEST_F(ChannelTest, ReadErrorsAreShownUnlessTheDeviceIsMeantToLeave) {
  struct Case {
    const char* name;
    int error;
    bool afterReset;  // Start Program was pressed: the device was told to reset into its updater
    bool shown;
  };
  const Case cases[] = {
      {"an I/O error while idle", EIO, false, true},
      {"an I/O error after the reset", EIO, true, true},
      {"gone while idle, still listed", ENODEV, false, true},
      {"gone after the reset", ENODEV, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.entries.clear();
    auto device = PlugDevice(kRunProduct);
    UpdateEngine& e = MakeEngine(Options{.manualTimers = {"tmDeadline"}});
    ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
    const std::optional<engine::DeviceIdentity> held = e.HeldDevice();
    if (c.afterReset) {
      ASSERT_TRUE(Press(e, &engine::Offers::start, &UpdateEngine::StartUpdate));
      ASSERT_TRUE(RunUntil([&] { return WriteCount() >= 1; }));
    }
    const engine::Offers offers = e.CurrentOffers();
    const std::size_t writes = WriteCount();
    device->InjectReadError(c.error);
    if (c.shown) {
      ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }, 8000));
      RunFor(100);
      ASSERT_EQ(dialogs.entries.size(), 1u);
      EXPECT_EQ(dialogs.entries[0].kind, Kind::Information);
      EXPECT_EQ(dialogs.entries[0].text,
                QLatin1String(engine::texts::kReadError) +
                    QString::fromStdString(hid::SystemErrorText(c.error)));
    } else {
      RunFor(3500);  // the 2 s the gone error waits for the departure, and some
      EXPECT_TRUE(dialogs.entries.empty()) << dialogs.entries[0].text.toStdString();
    }
    EXPECT_TRUE(record.outcomes.empty());
    EXPECT_EQ(e.CurrentPhase(), c.afterReset ? Phase::EnteringUpdater : Phase::Idle)
        << engine::PhaseName(e.CurrentPhase());
    EXPECT_EQ(e.Connection(), engine::ConnectionState::Run);
    EXPECT_EQ(e.HeldDevice(), held);
    EXPECT_EQ(e.CurrentOffers(), offers);
    if (c.error == EIO && !c.afterReset) {
      // The channel still reaches the device.
      ASSERT_TRUE(Press(e, &engine::Offers::security, &UpdateEngine::ExchangeParameters));
      EXPECT_TRUE(RunUntil([&] { return WriteCount() > writes; }));
    }
    DestroyEngine();
    bus.Unplug(device);
  }
}

}  // namespace
}  // namespace varnel::testing
