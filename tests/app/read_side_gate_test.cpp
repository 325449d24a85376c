// The part of the ISP's reply gate that the read thread applies: a report the read thread drops
// is one the window's data handler would have dropped, whatever the state of the gate; and once
// the channel is opened afresh or released the read thread drops nothing.
#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "tests/app/app_fixture.h"
#include "usb/lusb_proc.h"

namespace varnel::testing {
namespace {

using app::TfmIsp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

class ReadSideGateTest : public AppFixture {
 protected:
  // A window holding an updater-mode device, with an ISP request written and its gate armed.
  TfmIsp& ArmedWindow(std::int32_t step) {
    PlugDevice(kUpdateProduct);
    TfmIsp& w = MakeWindow();
    QObject::connect(w.engine.get(), &engine::UpdateEngine::hidLogLine, &w, [this](const QString& l) { lines.push_back(l); });
    EXPECT_TRUE(WaitForPanel1("Detect Update HID"));
    EXPECT_TRUE(w.engine->OpenChannel());
    w.engine->usbProc->SetKeepAliveOff(true);
    w.engine->ispStep = step;
    w.engine->SendIspStep();
    EXPECT_TRUE(RunUntil(
        [&] { return w.engine->gate.WrittenAt().has_value(); }, 2000));
    lines.clear();
    return w;
  }
  // Whether the window's data handler takes a report that arrived at `arrival`.
  bool WindowTakes(TfmIsp& w, Clock::time_point arrival) {
    const std::vector<std::uint8_t> report(64, 0x5A);
    const auto before = lines.size();
    w.engine->HidCtlDeviceData(w.engine->hidDevice, 0, report.data(), 64, arrival);
    return lines.size() != before;
  }
  QStringList lines;
};

// For reports around the time the gate is due, with the gate's tick still pending (the window
// was busy) and after it ran: the read thread keeps exactly the reports the window takes.
TEST_F(ReadSideGateTest, ReadThreadDropsOnlyWhatTheWindowDrops) {
  TfmIsp& w = ArmedWindow(engine::UpdateEngine::kIspStartProgram);  // a gate of 1000 ms
  ASSERT_TRUE(w.engine->tmUsbWait.isActive());
  const Clock::time_point due = w.engine->gate.ReplyDueAt().value();
  const Clock::time_point written = *w.engine->gate.WrittenAt();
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
      // The gate as it stands while the window waits for the reply.
      if (tickRan) {
        w.engine->tmUsbWait.stop();
        w.engine->gate.SetOpen(true);
      } else {
        w.engine->tmUsbWait.start();
        w.engine->gate.SetOpen(false);
      }
      const Clock::time_point arrival = due + c.fromDue;
      const bool kept = w.engine->KeepReport(w.engine->hidDevice, arrival);
      EXPECT_EQ(kept, c.kept);
      EXPECT_EQ(WindowTakes(w, arrival), kept);
    }
  }
}

// The read thread drops nothing once the gate is not the ISP's any more: a channel opened
// afresh (a run-mode exchange takes any report younger than the channel) or none at all.
TEST_F(ReadSideGateTest, FreshOrReleasedChannelDropsNothingOnTheReadThread) {
  TfmIsp& w = ArmedWindow(engine::UpdateEngine::kIspSyncPackage);
  const Clock::time_point due = w.engine->gate.DueAt();
  ASSERT_FALSE(w.engine->KeepReport(w.engine->hidDevice, due - milliseconds(1)));

  ASSERT_TRUE(w.engine->OpenChannel());
  w.engine->ispStep = engine::UpdateEngine::kIspIdle;
  w.engine->gate.SetOpen(true);
  const Clock::time_point fresh = Clock::now();
  EXPECT_TRUE(w.engine->KeepReport(w.engine->hidDevice, fresh));
  EXPECT_TRUE(WindowTakes(w, fresh));

  w.engine->ispStep = engine::UpdateEngine::kIspSyncPackage;
  w.engine->SendIspStep();
  ASSERT_FALSE(w.engine->KeepReport(w.engine->hidDevice, w.engine->gate.DueAt() - milliseconds(1)));
  w.engine->Disconnect();
  EXPECT_TRUE(w.engine->KeepReport(w.engine->hidDevice, w.engine->gate.DueAt() - milliseconds(1)));
}

}  // namespace
}  // namespace varnel::testing
