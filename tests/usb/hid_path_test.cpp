// The channel over the HID controller and a virtual device: the request/reply road end to end,
// and the device leaving the bus in the middle of a running exchange.
#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "tests/usb/hid_rig.h"

namespace varnel::testing {
namespace {

using namespace usb;

TEST(UsbHidPath, RequestsAndRepliesTravelTheWholeRoad) {
  hid::VirtualBus bus;
  auto device = MakeAnsweringDevice();
  bus.Plug(device);
  HidRig rig(bus);
  ASSERT_TRUE(RunUntil([&] { return rig.device != nullptr; }));
  ASSERT_TRUE(rig.OpenChannel());
  std::vector<std::uint8_t> commands;
  rig.onPacket = [&](const BSTM& packet, std::uint32_t) {
    const LCmd reply(packet);
    commands.push_back(reply.Command());
    if (commands.size() < 20) {
      rig.channel->Transmit(Request(1, static_cast<std::uint8_t>(reply.Command() + 1)));
    }
  };
  rig.channel->Transmit(Request(1, 0x40));
  ASSERT_TRUE(RunUntil([&] { return commands.size() == 20 && !rig.channel->InFlight(); }));
  for (std::size_t i = 0; i < commands.size(); ++i) {
    EXPECT_EQ(commands[i], 0x40 + i) << i;
  }
  EXPECT_EQ(rig.writes.load(), 20);
}

TEST(UsbHidPath, UnplugDuringARunningExchange) {
  hid::VirtualBus bus;
  std::mt19937 random(3);
  HidRig rig(bus);
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    auto device = MakeAnsweringDevice();
    bus.Plug(device);
    ASSERT_TRUE(RunUntil([&] { return rig.device != nullptr; }));
    ASSERT_TRUE(rig.OpenChannel());
    rig.onPacket = [&](const BSTM& packet, std::uint32_t) {
      rig.channel->Transmit(Request(1, static_cast<std::uint8_t>(packet[5] + 1)));
    };
    const int writesBefore = rig.writes.load();
    rig.channel->Transmit(Request(1, 0x00));
    ASSERT_TRUE(RunUntil([&] { return rig.writes.load() > writesBefore; }));
    // Pulled from another thread while requests and replies are in motion.
    const auto delay = std::chrono::microseconds(random() % 3000);
    std::thread puller([&] {
      std::this_thread::sleep_for(delay);
      bus.Unplug(device);
    });
    ASSERT_TRUE(RunUntil([&] { return rig.device == nullptr; }));
    puller.join();
    EXPECT_EQ(rig.channel, nullptr);  // unplug ran Disconnect before the check-in
    const int writesAfter = rig.writes.load();
    RunFor(5);
    EXPECT_EQ(rig.writes.load(), writesAfter);
  }
  EXPECT_EQ(rig.stopTimeouts, 0);
}

}  // namespace
}  // namespace varnel::testing
