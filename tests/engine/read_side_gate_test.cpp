// The part of the ISP's reply gate that the read thread applies: a report the read thread drops
// is one the engine's data handler would have dropped, whatever the state of the gate; and once
// the channel is opened afresh or released the read thread drops nothing.
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/engine/engine_fixture.h"
#include "usb/lusb_proc.h"

namespace varnel::testing {
namespace {

using engine::UpdateEngine;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class ReadSideGateTest : public EngineFixture {
 protected:
  // An engine holding an updater-mode device, with an ISP request written and its gate armed.
  UpdateEngine& ArmedEngine(std::int32_t step) {
    PlugDevice(kUpdateProduct);
    UpdateEngine& e = MakeEngine();
    QObject::connect(&e, &UpdateEngine::hidLogLine, &e,
                     [this](const QString& l) { lines.push_back(l); });
    EXPECT_TRUE(WaitForConnection(engine::ConnectionState::Update));
    EXPECT_TRUE(e.OpenChannel());
    e.usbProc->SetKeepAliveOff(true);
    e.ispStep = step;
    e.SendIspStep();
    EXPECT_TRUE(RunUntil(
        [&] { return e.gate.WrittenAt().has_value(); }, 2000));
    lines.clear();
    return e;
  }
  // Whether the engine's data handler takes a report that arrived at `arrival`.
  bool EngineTakes(UpdateEngine& e, Clock::time_point arrival) {
    const std::vector<std::uint8_t> report(64, 0x5A);
    const auto before = lines.size();
    e.HidCtlDeviceData(e.hidDevice, 0, report.data(), 64, arrival);
    return lines.size() != before;
  }
  QStringList lines;
};

// For reports around the time the gate is due, with the gate's tick still pending (the engine
// was busy) and after it ran: the read thread keeps exactly the reports the engine takes.
TEST_F(ReadSideGateTest, ReadThreadDropsOnlyWhatTheEngineDrops) {
  UpdateEngine& e = ArmedEngine(UpdateEngine::kIspStartProgram);  // a gate of 1000 ms
  ASSERT_TRUE(e.tmUsbWait.isActive());
  const Clock::time_point due = e.gate.ReplyDueAt().value();
  const Clock::time_point written = *e.gate.WrittenAt();
  ASSERT_LT(written, due);
  struct Case {
    const char* name;
    Clock::duration fromDue;
    bool kept;
  };
  const Case cases[] = {
      {"before the request was written", written - due - milliseconds(1), false},
      {"after the write, long before the gate", (written - due) / 2, false},
      {"a nanosecond before the gate", -nanoseconds(1), false},
      {"at the moment the gate is due", Clock::duration::zero(), true},
      {"a nanosecond after", nanoseconds(1), true},
      {"a second after", milliseconds(1000), true},
  };
  for (const bool tickRan : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tickRan ? ", tick ran" : ", tick pending"));
      // The gate as it stands while the engine waits for the reply.
      if (tickRan) {
        e.tmUsbWait.stop();
        e.gate.SetOpen(true);
      } else {
        e.tmUsbWait.start();
        e.gate.SetOpen(false);
      }
      const Clock::time_point arrival = due + c.fromDue;
      const bool kept = e.KeepReport(e.hidDevice, arrival);
      EXPECT_EQ(kept, c.kept);
      EXPECT_EQ(EngineTakes(e, arrival), kept);
    }
  }
}

// The read thread drops nothing once the gate is not the ISP's any more: a channel opened
// afresh (a run-mode exchange takes any report younger than the channel) or none at all.
TEST_F(ReadSideGateTest, FreshOrReleasedChannelDropsNothingOnTheReadThread) {
  UpdateEngine& e = ArmedEngine(UpdateEngine::kIspSyncPackage);
  const Clock::time_point due = e.gate.DueAt();
  ASSERT_FALSE(e.KeepReport(e.hidDevice, due - milliseconds(1)));

  ASSERT_TRUE(e.OpenChannel());
  e.ispStep = UpdateEngine::kIspIdle;
  e.gate.SetOpen(true);
  const Clock::time_point fresh = Clock::now();
  EXPECT_TRUE(e.KeepReport(e.hidDevice, fresh));
  EXPECT_TRUE(EngineTakes(e, fresh));

  e.ispStep = UpdateEngine::kIspSyncPackage;
  e.SendIspStep();
  ASSERT_FALSE(e.KeepReport(e.hidDevice, e.gate.DueAt() - milliseconds(1)));
  e.Disconnect();
  EXPECT_TRUE(e.KeepReport(e.hidDevice, e.gate.DueAt() - milliseconds(1)));
}

}  // namespace
}  // namespace varnel::testing
