// The simulated device's resident updater and its changes of identity, driven over the virtual
// bus: the checksum echo and packet numbers, flash contents, refusals, both report styles and
// their timing, departures and returns.
#include <gtest/gtest.h>

#include "sim/sim_device.h"
#include "tests/sim/sim_client.h"

namespace varnel::testing {
namespace {

using Clock = std::chrono::steady_clock;
using varnel::hid::VirtualBus;
using varnel::sim::Mode;
using varnel::sim::ReportStyle;
using varnel::sim::SimConfig;
using varnel::sim::SimDevice;
using varnel::sim::UpdaterTiming;

// Byte i is (i * 37 + 11) mod 256, so the pattern begins 11, 48, 85. 37 is odd, so the values
// repeat only after 256 bytes, and a chunk programmed at a slightly wrong offset cannot match.
Bytes Image(std::size_t n) {
  Bytes img(n);
  for (std::size_t i = 0; i < n; ++i) img[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return img;
}

// With startInUpdater set, the first PlugIn shows the updater at once, so a test need not send
// 0x08 from run mode first.
SimConfig UpdaterConfig() {
  SimConfig c = FastConfig();
  c.startInUpdater = true;
  return c;
}

TEST(SimUpdater, ProgramsImagesOfEverySizeAndComesBackRunningThem) {
  // Sizes around the 48 bytes of Start Program and the 56 of each program packet.
  struct Case {
    std::size_t size;
    std::size_t packets;
  };
  // Start Program carries the first 48 bytes and the rest goes out in packets of 56, with at least
  // one packet even when nothing is left: sizes 1 and 48 still expect 1. 104 is 48 + 56, which
  // fills one packet; 105 spills one byte into a second; 1000 leaves 952, exactly 17 packets.
  for (const Case c : {Case{1, 1}, Case{48, 1}, Case{49, 1}, Case{104, 1}, Case{105, 2},
                       Case{1000, 17}}) {
    SCOPED_TRACE(c.size);
    VirtualBus bus;
    SimConfig cfg = UpdaterConfig();
    cfg.startInUpdater = false;  // comes up running, is sent to its updater
    SimDevice dev(bus, cfg);
    dev.PlugIn();
    {
      Client run(bus, varnel::sim::kRunProductId);
      ASSERT_TRUE(run.ok());
      ASSERT_TRUE(run.Command(0x10));
      // Leftover reports from command 0x10 have to go first, or the Read after 0x08 could take one
      // of them for a reply.
      run.Drain();
      ASSERT_TRUE(run.Write(CommandFrame(0x08)));
      EXPECT_FALSE(run.Read(1ms)) << "0x08 has no reply";
    }
    ASSERT_TRUE(dev.WaitUntil([&] { return dev.CurrentMode() == Mode::Updater; }, 2000ms));
    Client isp(bus, varnel::sim::kUpdaterProductId);
    ASSERT_TRUE(isp.ok());
    IspHost host(isp);
    ASSERT_TRUE(host.Handshake());
    const auto& steps = host.StepReplies();
    ASSERT_EQ(steps.size(), 6u);
    // Reply data starts at byte 8. The four bytes at offset 4 hold the packet number, which is the
    // request's number plus one, so a Sync Program numbered 1 is answered with 2.
    EXPECT_EQ(Le32(steps[2].data() + 8), cfg.firmwareVersion);
    EXPECT_EQ(Le32(steps[3].data() + 8), cfg.deviceId);
    EXPECT_EQ(Le32(steps[4].data() + 8), cfg.config0);
    EXPECT_EQ(Le32(steps[4].data() + 12), cfg.config1);
    EXPECT_EQ(steps[5][4], 2) << "Sync Program restarts the numbering at 1";

    const Bytes img = Image(c.size);
    ASSERT_TRUE(host.Program(img));
    EXPECT_EQ(host.ProgramPackets(), c.packets);
    EXPECT_EQ(dev.AnnouncedLength(), c.size);
    EXPECT_EQ(dev.ReceivedLength(), c.size);
    const Bytes flash = dev.McuFlash();
    EXPECT_TRUE(std::equal(img.begin(), img.end(), flash.begin()));
    // Erased flash reads 0xFF, so a stray write past the image's end shows up here, unless it
    // happened to write 0xFF.
    EXPECT_TRUE(std::all_of(flash.begin() + static_cast<std::ptrdiff_t>(c.size), flash.end(),
                            [](auto b) { return b == 0xFF; }))
        << "the rest of the flash is erased";

    ASSERT_TRUE(host.Reset());
    ASSERT_TRUE(dev.WaitUntil([&] { return dev.CurrentMode() == Mode::Run; }, 2000ms));
    // The streamed message is evaluated only when the expectation fails, so front() is reached
    // only with at least one refusal in the list.
    EXPECT_TRUE(dev.Refusals().empty()) << dev.Refusals().front().reason;
    const auto n = dev.GetCounters();
    // The trip is run, updater, run: three arrivals with two departures between them.
    EXPECT_EQ(n.departures, 2u);
    EXPECT_EQ(n.arrivals, 3u);
    EXPECT_EQ(n.programPackets, c.packets);
    // Six handshake steps and Start Program make the 7, and the final 1 is the reset. For 105
    // bytes that is 7 + 2 + 1 = 10 requests.
    EXPECT_EQ(n.updaterRequests, 7 + c.packets + 1);
    Client back(bus, varnel::sim::kRunProductId);
    ASSERT_TRUE(back.ok());
    EXPECT_NE(back.path(), isp.path());
    EXPECT_TRUE(back.Command(0x12));
  }
}

TEST(SimUpdater, WritesAtTheAnnouncedStartAddress) {
  VirtualBus bus;
  SimDevice dev(bus, UpdaterConfig());
  dev.PlugIn();
  Client isp(bus, varnel::sim::kUpdaterProductId);
  IspHost host(isp);
  ASSERT_TRUE(host.Handshake());
  // 300 bytes need a length with a non-zero high byte (0x012C) and several program packets, so the
  // start address must hold across packets. The image fills 0x1000 to 0x112B, and the bytes just
  // outside it are checked for 0xFF.
  const Bytes img = Image(300);
  ASSERT_TRUE(host.Program(img, 0x1000));
  EXPECT_EQ(dev.StartAddress(), 0x1000u);
  const Bytes flash = dev.McuFlash();
  EXPECT_TRUE(std::equal(img.begin(), img.end(), flash.begin() + 0x1000));
  EXPECT_EQ(flash[0x0FFF], 0xFF);
  EXPECT_EQ(flash[0x1000 + 300], 0xFF);
}

// Refused requests get no reply at all and leave the flash as it was.
TEST(SimUpdater, RefusesRequestsOutOfOrderOrOutOfBounds) {
  // Builds a Start Program packet: address in content bytes 0 to 3, length in bytes 4 to 7, both
  // little-endian, then 48 image bytes of `fill`. Only the low three address bytes and the low two
  // length bytes are stored, so larger arguments would be cut off.
  const auto start = [](std::uint32_t addr, std::uint32_t len, std::uint8_t fill) {
    Bytes content(56, fill);
    for (std::size_t i = 0; i < 8; ++i) content[i] = 0;
    content[0] = static_cast<std::uint8_t>(addr);
    content[1] = static_cast<std::uint8_t>(addr >> 8);
    content[2] = static_cast<std::uint8_t>(addr >> 16);
    content[4] = static_cast<std::uint8_t>(len);
    content[5] = static_cast<std::uint8_t>(len >> 8);
    return IspPacket(0x85, 3, content);
  };
  const Bytes connect = IspPacket(0x80, 1);
  Bytes reserved = IspPacket(0x80, 1);
  reserved[2] = 1;
  // An announced length of 60 leaves 12 bytes after the 48 in Start Program, so 13 is one too
  // many.
  Bytes twelvePlusOne(13, 0x77);
  struct Case {
    const char* name;
    std::vector<Bytes> accepted;  // answered normally first
    Bytes refused;
    const char* reason;
  };
  // Each entry breaks one rule after a valid lead-in. The sync case sends 3 as its content under
  // packet number 2. The flash case would end at 0x10F00 + 0x101 = 0x11001. In the last data case
  // 48 + 12 bytes already complete the 60, so a single further byte is refused.
  const Case cases[] = {
      {"before connect", {}, IspPacket(0x82, 1), "before 80"},
      {"reserved bytes", {}, reserved, "bytes 1 to 3"},
      {"sync number", {connect}, IspPacket(0x81, 2, {3}), "differs from the packet number"},
      {"data before start", {connect}, IspPacket(0x00, 5, Bytes(56, 1)), "before 85"},
      {"length 0", {connect}, start(0, 0, 1), "do not fit"},
      {"beyond the flash", {connect}, start(0x10F00, 0x101, 1), "do not fit"},
      {"more data than announced", {connect, start(0, 60, 1)}, IspPacket(0x00, 5, twelvePlusOne),
       "more data than announced"},
      {"data after the end",
       {connect, start(0, 60, 1), IspPacket(0x00, 5, Bytes(12, 2))},
       IspPacket(0x00, 7, Bytes(1, 3)),
       "more data than announced"},
      {"unknown request", {connect}, CommandFrame(0x10), "unknown updater request 10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualBus bus;
    SimDevice dev(bus, UpdaterConfig());
    dev.PlugIn();
    Client isp(bus, varnel::sim::kUpdaterProductId);
    IspHost host(isp);
    for (const auto& p : c.accepted) {
      ASSERT_TRUE(host.Send(p));
      ASSERT_TRUE(host.LastChecksOut());
    }
    // Taken after the accepted requests, because a Start Program among them may change the flash;
    // only the refused request must leave it alone.
    const Bytes flashBefore = dev.McuFlash();
    isp.Drain();
    ASSERT_TRUE(isp.Write(c.refused));
    // The refusal is the only sign that the request was handled, as no reply comes. Checking for
    // silence before this point could pass merely because the device had not got to it yet.
    ASSERT_TRUE(dev.WaitUntil([&] { return !dev.Refusals().empty(); }, 2000ms));
    EXPECT_NE(dev.Refusals()[0].reason.find(c.reason), std::string::npos)
        << dev.Refusals()[0].reason;
    EXPECT_EQ(dev.Refusals()[0].mode, Mode::Updater);
    isp.Drain();  // repeats that were on their way before the request
    EXPECT_FALSE(isp.Read(30ms)) << "no reply, and the previous one is no longer repeated";
    EXPECT_EQ(dev.McuFlash(), flashBefore);
  }
}

TEST(SimUpdater, AResetWithAnUnfinishedImageBringsTheUpdaterBack) {
  VirtualBus bus;
  SimDevice dev(bus, FastConfig());  // comes up running
  dev.PlugIn();
  {
    Client run(bus, varnel::sim::kRunProductId);
    ASSERT_TRUE(run.Write(CommandFrame(0x08)));
  }
  ASSERT_TRUE(dev.WaitUntil([&] { return dev.CurrentMode() == Mode::Updater; }, 2000ms));
  {
    Client isp(bus, varnel::sim::kUpdaterProductId);
    IspHost host(isp);
    ASSERT_TRUE(host.Handshake());
    Bytes content(56, 0);
    // Announces 200 bytes at address 0. Start Program brings 48 and the one packet below brings
    // 56, which gives the 104 of 200 in the refusal text.
    content[4] = 200;
    ASSERT_TRUE(host.Send(IspPacket(0x85, 3, content)));
    ASSERT_TRUE(host.Send(IspPacket(0x00, 5, Bytes(56, 9))));
    ASSERT_TRUE(isp.Write(IspPacket(0x86, 7)));
  }
  // Waits on the arrival count because the mode is already Updater before the reset takes effect,
  // so a wait on the mode would end at once. The three arrivals are run, updater, and updater
  // again.
  ASSERT_TRUE(dev.WaitUntil([&] { return dev.GetCounters().arrivals == 3; }, 2000ms));
  EXPECT_EQ(dev.CurrentMode(), Mode::Updater);
  // The reset is logged as a refusal, yet the device still leaves and returns; what the unfinished
  // image changes is the identity it returns with.
  ASSERT_EQ(dev.Refusals().size(), 1u);
  EXPECT_NE(dev.Refusals()[0].reason.find("unfinished image (104 of 200"), std::string::npos)
      << dev.Refusals()[0].reason;
  // Pulled out and plugged in again, an unfinished image still keeps the updater in charge.
  dev.Unplug();
  EXPECT_EQ(dev.CurrentMode(), Mode::Absent);
  EXPECT_TRUE(FindPath(bus, varnel::sim::kUpdaterProductId).empty());
  dev.PlugIn();
  EXPECT_EQ(dev.CurrentMode(), Mode::Updater);
  EXPECT_FALSE(FindPath(bus, varnel::sim::kUpdaterProductId).empty());
}

TEST(SimUpdater, TimingDefaultsFitTheHostsWaits) {
  // The host accepts the first report after waiting 20 ms (program packets while more than 56
  // bytes remain, steps in its first update), 200 ms (last packets, later steps) or 1000 ms
  // (Start Program). Streamed replies must be ready before the wait ends, single ones after it.
  const auto s = UpdaterTiming::Defaults(ReportStyle::Streaming);
  // A step may face either the 20 ms or the 200 ms wait. A streamed reply therefore has to beat
  // the shorter one, while a single reply has to outlast the longer one.
  EXPECT_LT(s.step, 20ms);
  EXPECT_LT(s.data, 20ms);
  EXPECT_LT(s.lastData, 200ms);
  EXPECT_LT(s.erase, 1000ms);
  const auto o = UpdaterTiming::Defaults(ReportStyle::Single);
  EXPECT_GT(o.step, 200ms);
  EXPECT_GT(o.data, 20ms);
  EXPECT_GT(o.lastData, 200ms);
  EXPECT_GT(o.erase, 1000ms);
}

TEST(SimUpdater, StreamingRepeatsTheReplyUntilTheNextRequestOnly) {
  VirtualBus bus;
  SimConfig cfg = UpdaterConfig();
  cfg.zeroLatency = false;
  // The first value is the processing time of handshake steps such as 0x80 and 0x81. It counts
  // here only because zeroLatency is switched off above.
  cfg.updaterTiming = UpdaterTiming{80ms, 0ms, 0ms, 0ms};
  SimDevice dev(bus, cfg);
  dev.PlugIn();
  Client isp(bus, varnel::sim::kUpdaterProductId);
  IspHost host(isp);
  const auto connect = host.Send(IspPacket(0x80, 1));
  ASSERT_TRUE(connect);
  // Letting at least 20 repeats go out first ensures that a stream is running when the next
  // request interrupts it.
  ASSERT_TRUE(dev.WaitUntil([&] { return dev.GetCounters().repeats >= 20; }, 2000ms));
  for (int i = 0; i < 10; ++i) {
    const auto r = isp.Read(100ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *connect);
  }
  isp.Drain();
  const auto sent = Clock::now();
  ASSERT_TRUE(isp.Write(IspPacket(0x81, 2, {2})));
  // The log entry marks the request's arrival. Draining only after it separates repeats sent
  // earlier, which are legitimate, from any sent later, which would count as stale.
  ASSERT_TRUE(dev.WaitUntil([&] { return dev.RequestLog().size() == 2; }, 2000ms));
  isp.Drain();  // what was sent before the request arrived
  int stale = 0;
  std::optional<Report> sync;
  while (!sync) {
    const auto r = isp.Read(1000ms);
    ASSERT_TRUE(r);
    if (*r == *connect) {
      ++stale;
    } else {
      sync = r;
    }
  }
  EXPECT_GE(Clock::now() - sent, 80ms) << "nothing new before processing ends";
  EXPECT_EQ(stale, 0) << "the old reply stops when the request arrives";
  EXPECT_EQ(Le32(sync->data() + 4), 3u);
  for (int i = 0; i < 10; ++i) {
    const auto r = isp.Read(100ms);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *sync) << "only the latest reply repeats";
  }
}

TEST(SimUpdater, SingleStyleSendsOneReplyWhenProcessingEnds) {
  VirtualBus bus;
  SimConfig cfg = UpdaterConfig();
  cfg.zeroLatency = false;
  cfg.style = ReportStyle::Single;
  cfg.updaterTiming = UpdaterTiming{40ms, 0ms, 0ms, 0ms};
  SimDevice dev(bus, cfg);
  dev.PlugIn();
  Client isp(bus, varnel::sim::kUpdaterProductId);
  // The clock is read before the write, so the measured span covers the whole processing time and
  // cannot fall short of 40 ms through a late start.
  const auto sent = Clock::now();
  ASSERT_TRUE(isp.Write(IspPacket(0x80, 1)));
  ASSERT_TRUE(isp.Read(1000ms));
  EXPECT_GE(Clock::now() - sent, 40ms);
  EXPECT_FALSE(isp.Read(50ms)) << "one reply only";
  EXPECT_EQ(dev.GetCounters().repeats, 0u);
  EXPECT_EQ(dev.GetCounters().replies, 1u);
}

TEST(SimUpdater, LastProgramPacketsTakeTheLongerTime) {
  // The host waits longer after a packet that leaves 56 bytes or fewer to send, and a device
  // that replies once must not answer before that wait ends.
  VirtualBus bus;
  SimConfig cfg = UpdaterConfig();
  cfg.zeroLatency = false;
  cfg.style = ReportStyle::Single;
  // Only the fourth value, the time for last packets, is non-zero, so the handshake and Start
  // Program add no delay and a slow reply can be put down to the packet's position.
  cfg.updaterTiming = UpdaterTiming{0ms, 0ms, 0ms, 250ms};
  SimDevice dev(bus, cfg);
  dev.PlugIn();
  Client isp(bus, varnel::sim::kUpdaterProductId);
  IspHost host(isp);
  ASSERT_TRUE(host.Handshake());
  Bytes content(56, 0);
  content[4] = 216;  // 48 + 3 x 56: after packet 1, 112 bytes remain; after packet 2, 56
  ASSERT_TRUE(host.Send(IspPacket(0x85, 3, content)));
  std::vector<Clock::duration> took;
  for (std::uint32_t k = 0; k < 3; ++k) {
    const auto t = Clock::now();
    // Packet numbers run 5, 7, 9, because the reply to each takes the even number between. The
    // bytes left afterwards are 112, 56 and 0, so the first packet alone is quick.
    ASSERT_TRUE(host.Send(IspPacket(0x00, 5 + 2 * k, Bytes(56, 1))));
    took.push_back(Clock::now() - t);
  }
  EXPECT_LT(took[0], 250ms);
  EXPECT_GE(took[1], 250ms);
  EXPECT_GE(took[2], 250ms);
}

TEST(SimModes, LeavesAfterTheResetCommandAndReturnsUnderTheOtherIdentity) {
  VirtualBus bus;
  SimConfig cfg = FastConfig();
  cfg.leaveDelay = 30ms;
  cfg.returnDelay = 40ms;
  SimDevice dev(bus, cfg);
  EXPECT_EQ(dev.CurrentMode(), Mode::Absent);
  EXPECT_TRUE(bus.Enumerate().empty());
  dev.PlugIn();
  dev.PlugIn();  // already on the bus: nothing happens
  EXPECT_EQ(dev.GetCounters().arrivals, 1u);
  ASSERT_EQ(bus.Enumerate().size(), 1u);
  EXPECT_EQ(bus.Enumerate()[0].vendorId, 0x0168);
  EXPECT_EQ(bus.Enumerate()[0].productId, 0x0821);
  EXPECT_EQ(bus.Enumerate()[0].outputReportLength, 65);
  EXPECT_EQ(bus.Enumerate()[0].inputReportLength, 65);
  const std::string runPath = dev.Path();
  Client run(bus, varnel::sim::kRunProductId);
  ASSERT_TRUE(run.ok());
  const auto sent = Clock::now();
  ASSERT_TRUE(run.Write(CommandFrame(0x08)));
  // Absent lasts only for returnDelay, 40 ms here, and this wait has to catch it within that
  // window. Shortening the delay would make the test fragile.
  ASSERT_TRUE(dev.WaitUntil([&] { return dev.CurrentMode() == Mode::Absent; }, 2000ms));
  EXPECT_GE(Clock::now() - sent, 30ms);
  EXPECT_FALSE(run.Read(0ms));
  EXPECT_EQ(run.lastError(), ENODEV) << "the old handle is dead";
  ASSERT_TRUE(dev.WaitUntil([&] { return dev.CurrentMode() == Mode::Updater; }, 2000ms));
  // returnDelay starts when the device leaves, not when the command arrives, so the two delays add
  // up to at least 70 ms.
  EXPECT_GE(Clock::now() - sent, 30ms + 40ms);
  ASSERT_EQ(bus.Enumerate().size(), 1u);
  EXPECT_EQ(bus.Enumerate()[0].productId, 0x0904);
  EXPECT_NE(dev.Path(), runPath);
  dev.Unplug();
  EXPECT_TRUE(bus.Enumerate().empty());
  EXPECT_EQ(dev.Path(), "");
}

// Locals are destroyed in reverse order, so the client goes before the device, and the bus
// outlives both. The device's destructor must therefore end its own streaming or pending return
// and take itself off the bus.
TEST(SimModes, DestroyedWhileStreamingOrBetweenLeavingAndReturning) {
  VirtualBus bus;
  {
    SimDevice dev(bus, UpdaterConfig());
    dev.PlugIn();
    Client isp(bus, varnel::sim::kUpdaterProductId);
    IspHost host(isp);
    ASSERT_TRUE(host.Send(IspPacket(0x80, 1)));
    ASSERT_TRUE(dev.WaitUntil([&] { return dev.GetCounters().repeats > 3; }, 2000ms));
  }
  EXPECT_TRUE(bus.Enumerate().empty());
  {
    SimConfig cfg = FastConfig();
    // Ten seconds is far longer than the test should take, so a destructor that sat out the return
    // would show as a long stall.
    cfg.returnDelay = 10000ms;
    SimDevice dev(bus, cfg);
    dev.PlugIn();
    Client run(bus, varnel::sim::kRunProductId);
    ASSERT_TRUE(run.Write(CommandFrame(0x08)));
    ASSERT_TRUE(dev.WaitUntil([&] { return dev.CurrentMode() == Mode::Absent; }, 2000ms));
  }  // must not wait for the return
  EXPECT_TRUE(bus.Enumerate().empty());
}

}  // namespace
}  // namespace varnel::testing
