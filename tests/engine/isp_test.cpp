// The MCU update: the packet of every step, the image split into program packets, the reply
// gate's interval, the replies' packet numbers, the error of every step against the simulated
// updater (with what stays set and a later update that succeeds), and the start of an update.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/common/workflow_helpers.h"
#include "tests/common/hex_bytes.h"
#include "tests/engine/engine_fixture.h"
#include "usb/lusb_proc.h"

namespace varnel::testing {
namespace {

using engine::MessageDialogs;
using engine::UpdateEngine;

// A recognisable image in the engine's buffer, zeros after it (as the loader leaves them).
void FillImage(UpdateEngine& w, std::int32_t length) {
  ASSERT_LE(static_cast<std::size_t>(length), w.imageBuffer.size());
  w.imageBuffer.fill(0);
  for (std::size_t i = 0; i < static_cast<std::size_t>(length); ++i) {
    w.imageBuffer[i] = static_cast<std::uint8_t>(i * 13 + 1);
  }
  w.imageLength = length;
}

class IspTest : public EngineFixture {};

// The packet of each step without a device: its 70 bytes written out, its caption, and the
// checksum the updater is expected to echo (the byte sum of the packet, worked out by hand).
TEST_F(IspTest, PacketOfEveryStep) {
  // The first 48 bytes of the image FillImage makes (i * 13 + 1): Start Program carries them.
  const std::string imageHead =
      "01 0E 1B 28 35 42 4F 5C 69 76 83 90 9D AA B7 C4 D1 DE EB F8 05 12 1F 2C"
      " 39 46 53 60 6D 7A 87 94 A1 AE BB C8 D5 E2 EF FC 09 16 23 30 3D 4A 57 64";
  struct Case {
    std::int32_t step;
    std::int32_t packetNoBefore;
    std::string head;  // the packet's first bytes; zeros follow up to 70
    std::uint32_t checksum;
    const char* caption;
  };
  const Case cases[] = {
      {2, 0x1234, "80 00 00 00 01 00 00 00 00", 0x81, "Connect"},
      // Only the packet number's low byte, in the number field and in byte 8.
      {3, 0x1234, "81 00 00 00 34 00 00 00 34", 0xE9, "Sync Package"},
      {4, 0x0105, "82 00 00 00 05 00 00 00 00", 0x87, "Get Firmware Version"},
      {5, 0x02FE, "83 00 00 00 FE 00 00 00 00", 0x181, "Get Device ID"},
      {6, 0x0007, "84 00 00 00 07 00 00 00 00", 0x8B, "Read Config"},
      {7, 0x0999, "81 00 00 00 01 00 00 00 01", 0x83, "Sync Program"},
      // The full packet number increased by 1, address 0, the image length (1000), then the
      // image's first 48 bytes: 0x85 + 0x02 + 0xE8 + 0x03 + 5496.
      {8, 0x01FF, "85 00 00 00 00 02 00 00 00 00 00 00 E8 03 00 00 " + imageHead, 0x16EA,
       "Start Program"},
      {10, 0x12345, "86 00 00 00 46 23 01 00 00", 0xF0, "MCU Reset"},
  };
  UpdateEngine& w = MakeEngine();
  FillImage(w, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caption);
    w.ispStep = c.step;
    w.packetNo = c.packetNoBefore;
    w.SendIspStep();
    std::vector<std::uint8_t> expected = Hex(c.head);
    expected.resize(w.ispPacket.size(), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(w.ispPacket.begin(), w.ispPacket.end()), expected);
    EXPECT_EQ(w.StepCaption(), QLatin1String(c.caption));
    EXPECT_EQ(w.expectedChecksum, c.checksum);
    if (c.step == 8) {
      EXPECT_EQ(w.imageOffset, 48);
    }
  }
  // The reset step leaves the sequence: step 1, no progress, panel 1 "No Device", release armed.
  EXPECT_EQ(w.ispStep, 1);
  EXPECT_EQ(engine::ConnectionText(w.connectionState), QStringLiteral("No Device"));
  EXPECT_EQ(w.connectionState, engine::ConnectionState::Leaving);
  EXPECT_EQ(w.Progress().Value(), 0);
  EXPECT_TRUE(w.tmWaitDisconnect.isActive());
  EXPECT_FALSE(w.tmUsbWait.isActive());  // no channel: no reply gate
}

// Program packets for images around the packet boundaries, driven through the reply handler
// with good replies (packet number + 1, as the updater answers): every image byte is sent once
// and in order, the last packet is padded with zeros, and the captions count the packets.
TEST_F(IspTest, ImageSplitIntoProgramPackets) {
  UpdateEngine& w = MakeEngine();
  for (const std::int32_t length : {1, 48, 49, 104, 105, 150, 160, 161}) {
    SCOPED_TRACE(length);
    FillImage(w, length);
    w.packetNo = 2;  // as the reply to Sync Program leaves it
    w.ispStep = 8;
    w.SendIspStep();
    std::vector<std::uint8_t> sent(w.ispPacket.begin() + 16, w.ispPacket.begin() + 64);
    int programPackets = 0;
    QStringList captions;
    while (w.ispStep != 1) {
      ASSERT_LT(programPackets, 10);
      const std::uint32_t next = static_cast<std::uint32_t>(w.packetNo + 1);
      w.OnIspReply(LCmd(RawReply(w.expectedChecksum,
                                 {{4, static_cast<std::uint8_t>(next)},
                                  {5, static_cast<std::uint8_t>(next >> 8)}})));
      if (w.ispPacket[0] == 0x00) {
        ++programPackets;
        captions << w.StepCaption();
        sent.insert(sent.end(), w.ispPacket.begin() + 8, w.ispPacket.begin() + 64);
      }
    }
    EXPECT_EQ(w.ispPacket[0], 0x86);
    const int expectedPackets = std::max(1, (length - 48 + 55) / 56);
    EXPECT_EQ(programPackets, expectedPackets);
    // Packet numbers 5, 7, 9, ... give the counts 1, 2, 3, ...
    EXPECT_EQ(captions.front(), QStringLiteral("Mcu Programing 1"));
    EXPECT_EQ(captions.back(), QStringLiteral("Mcu Programing ") + QString::number(expectedPackets));
    // The image, then zeros only.
    const auto n = static_cast<std::size_t>(length);
    ASSERT_GE(sent.size(), n);
    EXPECT_TRUE(std::equal(sent.begin(), sent.begin() + length, w.imageBuffer.begin()));
    EXPECT_TRUE(std::all_of(sent.begin() + length, sent.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// Only reply byte 4 is the packet number after steps 2 to 8; after step 9 all four bytes are.
// A reply whose echo differs in any one bit is bad.
TEST_F(IspTest, ReplyPacketNumbersAndEchoBits) {
  struct Case {
    std::int32_t step;
    std::int32_t packetNoAfter;  // once the next step's packet is built
  };
  // The reply carries 0x123 in bytes 4 to 7.
  const Case cases[] = {{2, 0x23}, {3, 0x23}, {4, 0x23}, {5, 0x23},
                        {6, 1},  // Sync Program starts over at 1
                        {7, 0x24}, {8, 0x24}, {9, 0x124}};
  UpdateEngine& w = MakeEngine();
  FillImage(w, 1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    w.ispStep = c.step;
    w.imageOffset = 104;
    w.expectedChecksum = 0x00012345;
    w.OnIspReply(LCmd(RawReply(0x00012345, {{4, 0x23}, {5, 0x01}, {6, 0x00}, {7, 0x00},
                                            {8, 0x44}, {9, 0x33}, {10, 0x22}, {11, 0x11},
                                            {12, 0x88}, {13, 0x77}, {14, 0x66}, {15, 0x55}})));
    EXPECT_EQ(w.ispStep, c.step == 9 ? 9 : c.step + 1);
    EXPECT_EQ(w.packetNo, c.packetNoAfter);
  }
  EXPECT_TRUE(dialogs.entries.empty());
  // The identity word from the reply to step 5, the configuration words from that to step 6.
  EXPECT_EQ(w.deviceId, 0x11223344u);
  EXPECT_EQ(w.config0, 0x11223344u);
  EXPECT_EQ(w.config1, 0x55667788u);

  for (int bit = 0; bit < 32; ++bit) {
    w.ispStep = 9;
    w.packetNo = 77;
    w.expectedChecksum = 0x00012345;
    w.OnIspReply(LCmd(RawReply(0x00012345u ^ (1u << bit), {{4, 0x23}})));
    ASSERT_EQ(w.ispStep, 9) << bit;
    ASSERT_EQ(w.packetNo, 77) << bit;
  }
  EXPECT_EQ(dialogs.entries.size(), 32u);
}

// The reply gate: 1000 ms after Start Program; otherwise 20 ms while imageOffset + 56 is below
// imageLength (after the packet's own bytes are counted), else 200 ms.
TEST_F(IspTest, ReplyGateInterval) {
  struct Case {
    std::int32_t step;
    std::int32_t offsetBefore;
    std::int32_t length;
    int interval;
  };
  const Case cases[] = {
      {8, 0, 1000, 1000},    // whatever remains
      {9, 48, 161, 20},      // 104 + 56 < 161
      {9, 48, 160, 200},     // 104 + 56 = 160: the last two packets
      {9, 104, 130, 200},    // the last packet
      {3, 0, 150, 20},       // the first update after start-up
      {3, 150, 150, 200},    // after a completed update
      {7, 90, 150, 20},      // 90 + 56 < 150
      {7, 94, 150, 200},     // 94 + 56 = 150
  };
  auto device = PlugDevice(kUpdateProduct);
  UpdateEngine& w = MakeEngine();
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Update));
  ASSERT_TRUE(w.OpenChannel());
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "step " << c.step << " offset " << c.offsetBefore);
    FillImage(w, c.length);
    w.ispStep = c.step;
    w.imageOffset = c.offsetBefore;
    w.SendIspStep();
    EXPECT_TRUE(w.tmUsbWait.isActive());
    EXPECT_EQ(w.tmUsbWait.interval(), c.interval);
    w.tmUsbWait.stop();
  }
  // The reset step arms the release instead of the gate.
  w.ispStep = 10;
  w.SendIspStep();
  EXPECT_FALSE(w.tmUsbWait.isActive());
  EXPECT_TRUE(w.tmWaitDisconnect.isActive());
  EXPECT_EQ(w.tmWaitDisconnect.interval(), 500);
}

// Mcu Prog without a device: the image is loaded and listed, the progress maximum set, and the
// wait for the updater begins. A table that fails its checksum shows the loader's message and
// starts nothing; neither does a build that may not program the device.
TEST_F(IspTest, StartingAnUpdate) {
  {
    UpdateEngine& w = MakeEngine();
    w.ProgramMcu();
    EXPECT_TRUE(dialogs.entries.empty());
    EXPECT_EQ(w.imageLength, kSmallHexLength);
    EXPECT_EQ(w.Progress().Maximum(), kSmallHexLength / 56 + 1);
    EXPECT_EQ(w.CurrentPhase(), engine::Phase::EnteringUpdater);
    EXPECT_TRUE(w.tmMcuProg.isActive());
    EXPECT_FALSE(w.CurrentOffers().mcu);
    EXPECT_EQ(w.StatusBarColor(), engine::StatusColor::clRed);
    RunFor(250);  // no updater: the timer keeps waiting
    EXPECT_TRUE(w.tmMcuProg.isActive());
    EXPECT_EQ(w.ispStep, 0);
    DestroyEngine();
  }
  struct Refused {
    const images::ImageTables* tables;
    bool allowSynthetic;
    MessageDialogs::Kind kind;
    const char* text;  // empty: the refusal's own text
  };
  // Records that all cover address 0: each one is counted, so the image claims more bytes than
  // the buffer's loaded region holds.
  static const std::vector<std::string> overlapping = [] {
    std::vector<std::string> lines(0x11000 / 16 + 1,
                                   ":10000000000102030405060708090A0B0C0D0E0F78");
    lines.push_back(":00000001FF");
    return lines;
  }();
  static const std::vector<const char*> overlappingPtrs = [] {
    std::vector<const char*> p;
    for (const std::string& l : overlapping) p.push_back(l.c_str());
    return p;
  }();
  static const images::ImageTables overlongTables{
      std::span<const char* const>(overlappingPtrs), SmallTables().dspProgramWords, true};

  const Refused refused[] = {
      {&BadChecksumTables(), true, MessageDialogs::Kind::Plain, "Check sum error!"},
      {&overlongTables, true, MessageDialogs::Kind::Error, "Firmware Image Error !!"},
      {&SmallTables(), false, MessageDialogs::Kind::Error, ""},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.text);
    dialogs.entries.clear();
    auto device = PlugDevice(kRunProduct);
    UpdateEngine& w = MakeEngine(r.tables, r.allowSynthetic);
    ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Run));
    ASSERT_TRUE(w.CurrentOffers().start);
    ASSERT_TRUE(Press(w, &engine::Offers::start, &UpdateEngine::StartUpdate));
    ASSERT_EQ(dialogs.entries.size(), 1u);
    EXPECT_EQ(dialogs.entries[0].kind, r.kind);
    if (*r.text != '\0') {
      EXPECT_EQ(dialogs.entries[0].text, QLatin1String(r.text));
    }
    EXPECT_FALSE(w.tmMcuProg.isActive());
    EXPECT_EQ(w.CurrentPhase(), engine::Phase::Idle);
    EXPECT_EQ(w.StatusBarColor(), engine::StatusColor::clBtnFace);
    EXPECT_TRUE(w.CurrentOffers().mcu);
    EXPECT_TRUE(w.CurrentOffers().start) << "offered again";
    RunFor(50);
    EXPECT_EQ(WriteCount(), 0u) << "nothing reaches the device";
    DestroyEngine();
    bus.Unplug(device);
  }
}

// Every failing step against the simulated updater, by a bad reply or by none within the limit:
// its message, whether the channel is released first, what stays set, and that an update on the
// device plugged in again succeeds.
struct FailCase {
  const char* name;
  const char* fault;
  std::int32_t step;
  const char* text;
  bool disconnects;
};

class IspFailureTest : public EngineFixture, public ::testing::WithParamInterface<FailCase> {};

TEST_P(IspFailureTest, StopsAtTheStepAndALaterUpdateSucceeds) {
  const FailCase& c = GetParam();
  sim::SimConfig config;
  config.leaveDelay = sim::Ms{5};
  config.returnDelay = sim::Ms{20};
  UpdateEngine& w = MakeEngine();
  PlugSim(true, config);
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Update));
  std::string error;
  ASSERT_TRUE(sim->AddFault(c.fault, &error)) << error;
  w.phaseLimits.replyMs = 1000;
  ASSERT_TRUE(Press(w, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }, 10000));
  RunFor(60);  // a report or a gate that comes late changes nothing

  ASSERT_EQ(dialogs.entries.size(), 1u);
  EXPECT_EQ(dialogs.entries[0].kind, MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QLatin1String(c.text));
  // The automation is reset: a device that comes back running its old firmware is not taken on
  // into the DSP part as if its MCU update had succeeded.
  EXPECT_EQ(w.CurrentPhase(), engine::Phase::Idle);
  EXPECT_FALSE(w.tmDeadline.isActive());
  EXPECT_FALSE(w.CurrentOffers().mcu);
  // The update is over: Start Program is offered for a new attempt, now and whenever the
  // updater appears again.
  EXPECT_TRUE(w.CurrentOffers().start);
  if (c.disconnects) {
    ExpectIdle(w);
  } else {
    EXPECT_NE(w.usbProc, nullptr);
    EXPECT_EQ(w.ispStep, c.step);
    EXPECT_FALSE(w.gate.IsOpen());
    EXPECT_EQ(w.StatusBarColor(), engine::StatusColor::clRed);
  }
  // Nothing after the failing step reached the device.
  const auto sentAfter = Requests(*sim, sim::Mode::Updater).size();
  RunFor(100);
  EXPECT_EQ(Requests(*sim, sim::Mode::Updater).size(), sentAfter);

  // The device is pulled out and plugged in again (its updater, the image being unfinished);
  // Start Program is offered and the whole update goes through.
  sim.reset();
  ASSERT_TRUE(RunUntil([&] { return w.hidDevice == nullptr; }));
  PlugSim(true, config);
  ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Update));
  ASSERT_TRUE(w.CurrentOffers().start);
  w.phaseLimits.replyMs = 5000;
  int oks = 0;
  QObject::connect(&w, &engine::UpdateEngine::programOk, [&] { ++oks; });
  ASSERT_TRUE(Press(w, &engine::Offers::start, &UpdateEngine::StartUpdate));
  ASSERT_TRUE(RunUntil([&] { return oks == 1; }, 15000))
      << dialogs.Texts().join(QStringLiteral(" | ")).toStdString();
  const std::vector<std::uint8_t> image = ExpectedMcuImage(SmallTables());
  const std::vector<std::uint8_t> flash = sim->McuFlash();
  EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IspFailureTest,
    ::testing::Values(
        FailCase{"Connect", "step-checksum:1", 2, "ISP Start Error !!", true},
        FailCase{"SyncPackage", "step-checksum:2", 3, "ISP Sync Error !!", true},
        FailCase{"FirmwareVersion", "step-checksum:3", 4, "Erase All Error !!", false},
        FailCase{"DeviceId", "step-checksum:4", 5, "Get ID Error !!", true},
        FailCase{"ReadConfig", "step-checksum:5", 6, "Erase All Error !!", false},
        FailCase{"SyncProgram", "step-checksum:6", 7, "Erase All Error !!", false},
        FailCase{"StartProgram", "step-checksum:7", 8, "Program Start Error !!", false},
        FailCase{"ProgramData", "data-checksum:2", 9, "Program Data Error !!", false},
        // No reply within the limit after the gate: the step's own message and clean-up.
        FailCase{"NoReplyToConnect", "no-reply-isp:1", 2, "ISP Start Error !!", true},
        FailCase{"NoReplyToReadConfig", "no-reply-isp:5", 6, "Erase All Error !!", false},
        FailCase{"NoReplyToProgramData", "no-reply-isp:9", 9, "Program Data Error !!", false}),
    [](const ::testing::TestParamInfo<FailCase>& p) { return std::string(p.param.name); });

// The updater repeats the reply it sent last until the next request reaches it; one slow to take
// the request in, or one an earlier run left streaming, still sends that after the new reply was
// due. Such a repeat (of the reply taken before, or of a report heard before the request was
// written) answers nothing: the step waits on for its reply. A report heard only after the
// request was written may be its reply come early: when it does not echo the request, it ends
// the step at once, as does a report that repeats nothing.
TEST_F(IspTest, RepeatOfTheUpdatersPreviousReplyIsNoAnswer) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  enum class Heard { Never, BeforeTheRequest, AfterTheWrite };
  struct Case {
    const char* name;
    bool connectAnswered;  // Connect's reply was taken: the step under test is Sync Package
    Heard heard;           // when the report came once before the reply was due
    const char* error;     // empty: the report is ignored and the step goes on
  };
  const Case cases[] = {
      {"a new run: the earlier run's reply, heard before the request", false,
       Heard::BeforeTheRequest, ""},
      {"the reply to Connect, repeated after Sync Package", true, Heard::Never, ""},
      {"a bad reply that came early, after the write", false, Heard::AfterTheWrite,
       "ISP Start Error !!"},
      {"a report heard for the first time", false, Heard::Never, "ISP Start Error !!"},
  };
  const std::vector<std::uint8_t> stale = RawReply(0x00C0FFEE, {{4, 0x17}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = PlugDevice(kUpdateProduct);
    UpdateEngine& w = MakeEngine();
    ASSERT_TRUE(WaitForConnection(engine::ConnectionState::Update));
    const auto inject = [&](const std::vector<std::uint8_t>& report, Clock::time_point at) {
      w.HidCtlDeviceData(w.hidDevice, 0, report.data(), 64, at);
      RunFor(30);  // the channel delivers what the gate took
    };
    // The reply due to the request under way, written and with its gate open.
    const auto awaitGate = [&] {
      return RunUntil([&] { return w.gate.WrittenAt().has_value() && w.gate.IsOpen(); }, 2000);
    };
    ASSERT_TRUE(Press(w, &engine::Offers::start, &UpdateEngine::StartUpdate));
    if (c.heard == Heard::BeforeTheRequest) {
      inject(stale, Clock::now());  // the updater's stream before the first tick
    }
    ASSERT_TRUE(RunUntil([&] { return w.ispStep == UpdateEngine::kIspConnect; }, 2000));
    ASSERT_TRUE(awaitGate());
    std::vector<std::uint8_t> report = stale;
    if (c.connectAnswered) {
      report = RawReply(w.expectedChecksum, {{4, 0x01}});
      inject(report, w.gate.ReplyDueAt().value() + milliseconds(1));
      ASSERT_EQ(w.ispStep, UpdateEngine::kIspSyncPackage);
      ASSERT_TRUE(awaitGate());
    }
    const std::int32_t step = w.ispStep;
    const Clock::time_point due = w.gate.ReplyDueAt().value();
    if (c.heard == Heard::AfterTheWrite) {
      inject(report, *w.gate.WrittenAt() + (due - *w.gate.WrittenAt()) / 2);
    }
    inject(report, due + milliseconds(1));
    if (*c.error != '\0') {
      EXPECT_EQ(dialogs.Texts(), QStringList{QLatin1String(c.error)});
      EXPECT_EQ(w.CurrentPhase(), engine::Phase::Idle);
    } else {
      EXPECT_TRUE(dialogs.entries.empty()) << dialogs.Texts().join(" | ").toStdString();
      EXPECT_EQ(w.ispStep, step);
      EXPECT_EQ(w.CurrentPhase(), engine::Phase::Isp);
      EXPECT_TRUE(w.gate.IsOpen()) << "the gate waits on for the reply";
      // The reply itself, which echoes the request's byte sum, takes the update on.
      inject(RawReply(w.expectedChecksum, {{4, 0x02}}), due + milliseconds(2));
      EXPECT_EQ(w.ispStep, step + 1);
      EXPECT_TRUE(dialogs.entries.empty());
    }
    dialogs.entries.clear();
    DestroyEngine();
    bus.Unplug(device);
  }
}

}  // namespace
}  // namespace varnel::testing
