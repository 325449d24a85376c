// The engine's side of the channel: the output report each packet becomes, the HID log lines,
// the receive gate and what it hands on, read errors, and a round trip through a channel.
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <QObject>
#include <QString>
#include <QStringList>

#include "tests/engine/engine_fixture.h"
#include "usb/lusb_proc.h"

namespace varnel::testing {
namespace {

using Kind = engine::MessageDialogs::Kind;
using engine::UpdateEngine;

std::vector<std::uint8_t> Counting(std::size_t n, std::uint8_t first = 0) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = static_cast<std::uint8_t>(first + i);
  }
  return v;
}

QString Line(const char* head, const std::vector<std::uint8_t>& bytes) {
  QString line = QString::fromLatin1(head);
  for (std::uint8_t b : bytes) {
    line += QStringLiteral("%1 ").arg(b, 2, 16, QLatin1Char('0')).toUpper();
  }
  return line;
}

class ChannelTest : public EngineFixture {
 protected:
  // Collects every HID log line the engine produces (it makes them only while one listens).
  void Capture(UpdateEngine& e) {
    QObject::connect(&e, &UpdateEngine::hidLogLine, &e,
                     [this](const QString& l) { lines.push_back(l); });
  }
  // An engine holding an updater-mode device, its log lines captured.
  UpdateEngine& HoldUpdater() {
    updater = PlugDevice(kUpdateProduct);
    UpdateEngine& e = MakeEngine();
    Capture(e);
    EXPECT_TRUE(WaitForConnection(engine::ConnectionState::Update));
    return e;
  }
  QStringList lines;
  std::shared_ptr<hid::VirtualDevice> updater;
};

// Each packet becomes exactly one output report of the device's length: report id 0, the
// packet, zeros; bytes that do not fit are not sent, but the log line shows them all.
TEST_F(ChannelTest, WrittenReportsAndTheirLogLines) {
  struct Case {
    std::size_t packetLength;
    std::uint16_t outputReportLength;
  };
  const Case cases[] = {{70, 65}, {9, 65}, {64, 65}, {0, 65}, {70, 33}, {9, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.packetLength << " bytes into " << c.outputReportLength);
    auto device = std::make_shared<hid::VirtualDevice>(kVendor, kRunProduct, c.outputReportLength);
    std::vector<std::vector<std::uint8_t>> written;
    std::mutex mutex;
    device->SetWriteHandler([&](const std::uint8_t* r, std::size_t n) {
      std::lock_guard<std::mutex> lock(mutex);
      written.emplace_back(r, r + n);
    });
    bus.Plug(device);
    UpdateEngine& e = MakeEngine();
    Capture(e);
    ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
    lines.clear();

    const std::vector<std::uint8_t> packet = Counting(c.packetLength, 0xF0);
    e.WriteReport(packet.data(), static_cast<std::int32_t>(packet.size()));
    ASSERT_TRUE(RunUntil([&] { return !lines.isEmpty(); }, 2000));

    std::vector<std::uint8_t> expected(c.outputReportLength, 0);
    for (std::size_t i = 0; i < packet.size() && i + 1 < expected.size(); ++i) {
      expected[i + 1] = packet[i];
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      ASSERT_EQ(written.size(), 1u);
      EXPECT_EQ(written[0], expected);
    }
    ASSERT_EQ(lines.size(), 1);
    EXPECT_EQ(lines[0], Line("W 00  ", packet));
    DestroyEngine();
    bus.Unplug(device);
  }
}

TEST_F(ChannelTest, NoDeviceHeldWritesNothingButStillLogs) {
  UpdateEngine& e = MakeEngine();
  Capture(e);
  const auto packet = Counting(9);
  e.WriteReport(packet.data(), 9);
  e.WriteReport(nullptr, 5);
  ASSERT_TRUE(RunUntil([&] { return lines.size() == 2; }, 2000));
  EXPECT_EQ(lines[0], Line("W 00  ", packet));
  EXPECT_EQ(lines[1], "W 00  ");
}

// What the data handler hands on and logs, for the gate's states and the shapes of a report.
TEST_F(ChannelTest, ReceiveGateAndReadLogLines) {
  const std::vector<std::uint8_t> framed = {0x10, 0x02, 0x01, 0x00, 0x03, 0xA8, 0x01, 0x10, 0x03,
                                            0xB9, 0xEE, 0xEE};
  std::vector<std::uint8_t> framedReport = framed;
  framedReport.resize(64, 0xEE);
  std::vector<std::uint8_t> longFrame = {0x10, 0x02, 0x01, 0x00, 0xF0, 0x53, 0x00, 0x01};
  std::vector<std::uint8_t> raw = Counting(64, 0x30);
  std::vector<std::uint8_t> rawLong = Counting(80, 0x30);
  struct Case {
    const char* name;
    std::uint8_t rxEnabled;
    std::int32_t ispStep;
    std::vector<std::uint8_t> report;
    std::size_t handedOn;  // bytes logged (and handed to a channel); SIZE_MAX: dropped
    std::uint8_t rxEnabledAfter;
  };
  const std::size_t kDropped = SIZE_MAX;
  const Case cases[] = {
      {"gate closed", 0, 1, framedReport, kDropped, 0},
      {"framed reply", 1, 1, framedReport, 11, 1},
      {"raw reply", 1, 1, raw, 64, 1},
      {"raw report longer than 64", 1, 1, rawLong, 64, 1},
      {"ISP step closes the gate", 1, 9, raw, 64, 0},
      {"framed length beyond the report", 1, 1, longFrame, longFrame.size(), 1},
      {"short raw report", 1, 2, Counting(10), 10, 0},
      {"empty report", 1, 1, {}, 0, 1},
  };
  UpdateEngine& e = MakeEngine();
  Capture(e);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    e.gate.SetOpen(c.rxEnabled != 0);
    e.ispStep = c.ispStep;
    e.HidCtlDeviceData(nullptr, 0, c.report.data(), static_cast<std::uint16_t>(c.report.size()));
    EXPECT_EQ(e.gate.IsOpen(), c.rxEnabledAfter != 0);
    if (c.handedOn == kDropped) {
      EXPECT_TRUE(lines.isEmpty());
    } else {
      ASSERT_EQ(lines.size(), 1);
      const std::vector<std::uint8_t> logged(c.report.begin(),
                                             c.report.begin() + static_cast<long>(c.handedOn));
      EXPECT_EQ(lines[0], Line("R 00  ", logged));
    }
  }
}

// Reports that waited in the queues while the engine was busy: one that reached the host before
// the channel was opened is dropped in any mode; during the ISP so is one that reached it before
// the request the gate waits for was written (the updater may still have repeated its previous
// reply). A later report gets through.
TEST_F(ChannelTest, ReportsOlderThanTheChannelOrTheAwaitedRequestAreDropped) {
  using Clock = std::chrono::steady_clock;
  UpdateEngine& e = HoldUpdater();
  ASSERT_EQ(engine::ConnectionText(e.connectionState), "Detect Update HID");
  const std::vector<std::uint8_t> report = Counting(64, 0x40);
  const auto deliver = [&](Clock::time_point arrival) {
    e.HidCtlDeviceData(nullptr, 0, report.data(), 64, arrival);
  };

  const Clock::time_point beforeChannel = Clock::now();
  ASSERT_TRUE(e.OpenChannel());
  e.usbProc->SetKeepAliveOff(true);
  const Clock::time_point afterChannel = Clock::now();
  e.ispStep = 1;
  e.gate.SetOpen(true);
  deliver(beforeChannel);
  EXPECT_TRUE(lines.isEmpty());
  // Read from a queue it may have waited in since before the channel was opened, but taken
  // after: it may have come after the opening, and is no older than the channel for certain.
  e.HidCtlDeviceData(nullptr, 0, report.data(), 64, beforeChannel, afterChannel);
  EXPECT_EQ(lines.size(), 1);
  e.HidCtlDeviceData(nullptr, 0, report.data(), 64, beforeChannel, beforeChannel);
  EXPECT_EQ(lines.size(), 1);
  lines.clear();
  deliver(afterChannel);
  EXPECT_EQ(lines.size(), 1);

  // An ISP request goes out; the gate opens for its reply.
  e.ispStep = 5;
  const Clock::time_point beforeWrite = Clock::now();
  const std::vector<std::uint8_t> request(64, 0x81);
  e.WriteReport(request.data(), 64);
  const Clock::time_point afterWrite = Clock::now();
  e.tmUsbWaitTimer();
  lines.clear();
  deliver(beforeWrite);
  EXPECT_TRUE(lines.isEmpty());
  EXPECT_TRUE(e.gate.IsOpen()) << "the gate still waits for its report";
  deliver(afterWrite);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(lines[0], Line("R 00  ", report));
  EXPECT_FALSE(e.gate.IsOpen());
  // Outside the ISP only the channel's age counts.
  e.ispStep = 1;
  e.gate.SetOpen(true);
  deliver(beforeWrite);
  EXPECT_EQ(lines.size(), 2);
}

// An ISP request handed to the channel but never written (no device to write to) has no reply:
// even a report that arrives after the gate opened is dropped.
TEST_F(ChannelTest, NoReplyToAnIspRequestThatWasNotWritten) {
  UpdateEngine& e = MakeEngine();
  Capture(e);
  ASSERT_EQ(e.hidDevice, nullptr);
  ASSERT_TRUE(e.OpenChannel());
  e.usbProc->SetKeepAliveOff(true);
  e.ispStep = 3;
  e.SendIspStep();
  ASSERT_TRUE(RunUntil([&] { return !lines.isEmpty(); }, 3000));  // the writer thread's line
  ASSERT_TRUE(lines[0].startsWith("W 00  81 ")) << lines[0].toStdString();
  e.tmUsbWaitTimer();
  const std::vector<std::uint8_t> report = Counting(64, 0x40);
  e.HidCtlDeviceData(nullptr, 0, report.data(), 64, std::chrono::steady_clock::now());
  EXPECT_EQ(lines.size(), 1);
  EXPECT_TRUE(e.gate.IsOpen());
}

// A reply gate whose tick is late (the engine was busy) still admits a report that arrived after
// the gate was due, and stops the tick; one that arrived before it was due is dropped.
TEST_F(ChannelTest, LateGateTickDoesNotLoseTheReply) {
  using Clock = std::chrono::steady_clock;
  UpdateEngine& e = HoldUpdater();
  ASSERT_EQ(engine::ConnectionText(e.connectionState), "Detect Update HID");
  ASSERT_TRUE(e.OpenChannel());
  e.usbProc->SetKeepAliveOff(true);
  e.ispStep = 8;  // Start Program: the gate opens after 1000 ms
  e.SendIspStep();
  ASSERT_TRUE(RunUntil([&] { return e.gate.WrittenAt().has_value(); }, 500));
  ASSERT_TRUE(e.tmUsbWait.isActive());
  ASSERT_FALSE(e.gate.IsOpen());
  // The tick is due at the armed time; the reply, that interval after the write (the later).
  const Clock::time_point tickDue = e.gate.DueAt();
  const Clock::time_point due = e.gate.ReplyDueAt().value();
  const std::vector<std::uint8_t> report = Counting(64, 0x40);
  lines.clear();
  e.HidCtlDeviceData(nullptr, 0, report.data(), 64, tickDue - std::chrono::milliseconds(1));
  EXPECT_TRUE(lines.isEmpty());
  EXPECT_TRUE(e.tmUsbWait.isActive());
  e.HidCtlDeviceData(nullptr, 0, report.data(), 64, due);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_EQ(lines[0], Line("R 00  ", report));
  EXPECT_FALSE(e.tmUsbWait.isActive()) << "the late tick must not open the gate again";
  EXPECT_FALSE(e.gate.IsOpen());
  // Without a pending tick a closed gate stays closed, whatever the time.
  e.HidCtlDeviceData(nullptr, 0, report.data(), 64, due + std::chrono::seconds(1));
  EXPECT_EQ(lines.size(), 1);
}

// During the ISP a report that reached the host before the gate was due is no reply, even when
// the engine handles it only after the tick opened the gate (a streaming updater repeats its
// previous reply until the request reaches it, which can be after the host's write returned).
TEST_F(ChannelTest, ReportBeforeTheGateWasDueIsNoReplyAfterTheTick) {
  using Clock = std::chrono::steady_clock;
  UpdateEngine& e = HoldUpdater();
  ASSERT_TRUE(e.OpenChannel());
  e.usbProc->SetKeepAliveOff(true);
  e.ispStep = 3;
  e.SendIspStep();
  ASSERT_TRUE(RunUntil([&] { return e.gate.WrittenAt().has_value(); }, 500));
  const Clock::time_point due = e.gate.ReplyDueAt().value();
  const Clock::time_point written = *e.gate.WrittenAt();
  ASSERT_LT(written, due);
  e.tmUsbWaitTimer();  // the tick has run: the gate is open
  ASSERT_TRUE(e.gate.IsOpen());
  const std::vector<std::uint8_t> report = Counting(64, 0x40);
  lines.clear();
  e.HidCtlDeviceData(nullptr, 0, report.data(), 64, written + (due - written) / 2);
  EXPECT_TRUE(lines.isEmpty());
  EXPECT_TRUE(e.gate.IsOpen()) << "the gate still waits for its report";
  e.HidCtlDeviceData(nullptr, 0, report.data(), 64, due);
  ASSERT_EQ(lines.size(), 1);
  EXPECT_FALSE(e.gate.IsOpen());
}

// A request written late (the writer thread ran late): the gate's interval counts from the
// write, so a repeat of the previous reply that arrives after the gate's tick but before the
// device has had that interval to take the request in is no reply.
TEST_F(ChannelTest, GateIntervalCountsFromALateWrite) {
  using Clock = std::chrono::steady_clock;
  UpdateEngine& e = HoldUpdater();
  ASSERT_TRUE(e.OpenChannel());
  e.usbProc->SetKeepAliveOff(true);
  e.ispStep = 9;
  e.gate.RequestPending();
  e.ArmReplyGate(20);
  const Clock::time_point armedDue = e.gate.DueAt();
  ASSERT_TRUE(RunUntil([&] { return e.gate.IsOpen(); }, 5000)) << "the tick opens the gate";
  const std::vector<std::uint8_t> request(64, 0x00);
  e.WriteReport(request.data(), 64);  // 20 ms after the gate was due
  const Clock::time_point written = *e.gate.WrittenAt();
  ASSERT_GT(written, armedDue);
  EXPECT_EQ(e.gate.ReplyDueAt(), written + std::chrono::milliseconds(20));
  const std::vector<std::uint8_t> report = Counting(64, 0x40);
  lines.clear();
  e.HidCtlDeviceData(nullptr, 0, report.data(), 64, written + std::chrono::milliseconds(2));
  EXPECT_TRUE(lines.isEmpty()) << "a copy of the previous reply, sent before the request was in";
  EXPECT_TRUE(e.gate.IsOpen()) << "the gate still waits for its report";
  e.HidCtlDeviceData(nullptr, 0, report.data(), 64, written + std::chrono::milliseconds(20));
  EXPECT_EQ(lines.size(), 1);
  EXPECT_FALSE(e.gate.IsOpen());
}

TEST_F(ChannelTest, ReadErrorShowsTheSystemTextAndChangesNothing) {
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
  ASSERT_TRUE(e.OpenChannel());
  e.gate.SetOpen(true);
  device->InjectReadError(EIO);
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }, 3000));
  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_EQ(dialogs.entries[0].kind, Kind::Information);
  EXPECT_EQ(dialogs.entries[0].text,
            QStringLiteral("READ ERROR: ") + QString::fromStdString(hid::SystemErrorText(EIO)));
  EXPECT_NE(e.usbProc, nullptr);
  EXPECT_TRUE(e.usbProc->Running());
  EXPECT_TRUE(e.gate.IsOpen());
  EXPECT_EQ(engine::ConnectionText(e.connectionState), "Detect Run HID");
}

// A read that failed because the device has gone is the expected way out only while the
// updater, after its final reset, is about to leave; in any other state, and for any other
// error, the user is told.
TEST_F(ChannelTest, ReadErrorIsSilentOnlyWhileTheDeviceIsMeantToLeave) {
  using State = engine::ConnectionState;
  struct Case {
    const char* name;
    State state;
    std::uint32_t error;
    bool shown;
  };
  const Case cases[] = {
      {"gone while leaving", State::Leaving, ENODEV, false},
      {"io error while leaving", State::Leaving, EIO, true},
      {"gone while the updater is held", State::Update, ENODEV, true},
  };
  auto device = PlugDevice(kUpdateProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Update));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs.entries.clear();
    e.SetConnectionState(c.state);
    e.HidCtlDeviceDataError(e.hidDevice, c.error);
    EXPECT_EQ(!dialogs.entries.empty(), c.shown);
  }
}

// A keep-alive request through a real channel to the simulated firmware: written as one
// report, the framed reply comes back through the gate, in this order in the log.
TEST_F(ChannelTest, RoundTripThroughTheChannel) {
  PlugSim(false);
  UpdateEngine& e = MakeEngine();
  Capture(e);
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
  ASSERT_TRUE(e.OpenChannel());
  e.usbProc->SetKeepAliveOff(true);
  e.gate.SetOpen(true);
  e.ispStep = 1;
  lines.clear();
  ASSERT_TRUE(e.SendCommand(LCmd(1, 0x12), kFormFramed));
  ASSERT_TRUE(RunUntil([&] { return lines.size() >= 2 && !e.usbProc->InFlight(); }, 3000));
  EXPECT_EQ(lines[0], Line("W 00  ", EncodePacket(LCmd(1, 0x12), kFormFramed)));
  EXPECT_TRUE(lines[1].startsWith("R 00  10 02 01 00 ")) << lines[1].toStdString();
  EXPECT_TRUE(dialogs.entries.empty());
}

TEST_F(ChannelTest, SendCommandNeedsAChannelAndAnEncodablePacket) {
  auto device = PlugDevice(kRunProduct);
  UpdateEngine& e = MakeEngine();
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
  EXPECT_FALSE(e.SendCommand(LCmd(1, 0x12), kFormFramed));
  ASSERT_TRUE(e.OpenChannel());
  EXPECT_TRUE(e.SendCommand(LCmd(1, 0x12), kFormFramed));
  EXPECT_TRUE(RunUntil([&] { return WriteCount() == 1; }, 2000));
}

}  // namespace
}  // namespace varnel::testing
