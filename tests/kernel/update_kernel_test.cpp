// The whole update as a user with a real device runs it: the window on hidapi's hidraw backend
// and libudev, the simulated device behind emulated hidraw nodes that come and go as the
// device leaves and returns under its other identity.
#include "tests/kernel/kernel_fixture.h"
#include "tests/common/forwarding_bus.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <QPushButton>
#include <QTimer>

namespace varnel::testing {
namespace {

using app::TfmIsp;

const QString kRunHid = QStringLiteral("Detect Run HID");
const QString kUpdateHid = QStringLiteral("Detect Update HID");
const QString kProgramOk = QStringLiteral(" Program OK !! ");

class LateReadsBus;

class KernelUpdateTest : public KernelFixture {
 protected:
  // The window on a bus whose reads the test holds back (LateReadsBus).
  LateReadsBus& MakeLateReader(std::set<std::string> manualTimers = {});
};

// The one-button update with the built-in payloads: reset into the updater, the ISP, reset
// back into the firmware, the security exchange and the DSP download, ending with the one
// dialog " Program OK !! " (no "READ ERROR" when the nodes go away under the reads) and the
// device holding both images.
TEST_F(KernelUpdateTest, BuiltInPayloadsOneButton) {
  const images::ImageTables& tables = images::BuiltinTables();
  // One reply per request (see SingleReplies); each program packet is answered 30 ms after it
  // came, 10 ms past the window's 20 ms wait.
  sim::SimConfig config = SingleReplies();
  config.updaterTiming = sim::UpdaterTiming{sim::Ms{300}, sim::Ms{1300}, sim::Ms{30}, sim::Ms{300}};
  TfmIsp& w = MakeWindow(&tables);
  sim::SimDevice& device = PlugSim(false, config);
  ASSERT_TRUE(WaitForPanel1(kRunHid));
  const std::string firstNode = bridge.Nodes().at(0);
  ASSERT_TRUE(w.btnStartProgram->isEnabled());
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk(1, 150000)) << State();

  ASSERT_EQ(dialogs.entries.size(), 1u) << State();
  EXPECT_EQ(dialogs.entries[0].text, kProgramOk);
  ExpectDeviceUpdated(device, tables);
  // Two departures and returns, each as a new node.
  EXPECT_EQ(device.GetCounters().departures, 2u);
  EXPECT_EQ(device.GetCounters().arrivals, 3u);
  ASSERT_EQ(bridge.Nodes().size(), 1u);
  EXPECT_NE(bridge.Nodes().at(0), firstNode);
  EXPECT_EQ(w.Panel1(), kRunHid);
}

// A bus whose read handles do not read before a set moment (a read thread that pauses as it
// does before a reply gate is due, or starts or wakes late): a reply may be queued in the node
// before the thread's read. Hidraw keeps no arrival time, so such a reply is timed no later than
// the last moment the queue was seen empty.
class LateReadsBus : public ForwardingBus {
 public:
  explicit LateReadsBus(hid::HidBus& bus) : ForwardingBus(bus) {}

  void HoldReads(std::chrono::milliseconds ms) {
    hold_->untilNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         (std::chrono::steady_clock::now() + ms).time_since_epoch())
                         .count();
  }

  std::unique_ptr<hid::HidHandle> Open(const std::string& path, int* error) override {
    std::unique_ptr<hid::HidHandle> handle = inner_.Open(path, error);
    if (!handle) return handle;
    return std::make_unique<Handle>(std::move(handle), hold_);
  }

 private:
  struct Hold {
    std::atomic<std::int64_t> untilNs{0};  // steady clock
  };
  class Handle : public hid::HidHandle {
   public:
    Handle(std::unique_ptr<hid::HidHandle> inner, std::shared_ptr<Hold> hold)
        : inner_(std::move(inner)), hold_(std::move(hold)) {}
    int Read(std::uint8_t* buf, std::size_t capacity, int timeoutMs, int* error) override {
      // Checked every few ms: a hold made shorter ends sooner.
      while (!cancelled_ && std::chrono::steady_clock::now().time_since_epoch() <
                                std::chrono::nanoseconds(hold_->untilNs.load())) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      if (cancelled_) return 0;
      return inner_->Read(buf, capacity, timeoutMs, error);
    }
    std::chrono::steady_clock::time_point LastReportArrival() const override {
      return inner_->LastReportArrival();
    }
    bool KeepsArrivalTimes() const override { return inner_->KeepsArrivalTimes(); }
    void CancelReads() override {
      cancelled_ = true;
      inner_->CancelReads();
    }
    bool Write(const std::uint8_t* buf, std::size_t length) override {
      return inner_->Write(buf, length);
    }

   private:
    std::unique_ptr<hid::HidHandle> inner_;
    std::shared_ptr<Hold> hold_;
    std::atomic<bool> cancelled_{false};
  };


  std::shared_ptr<Hold> hold_ = std::make_shared<Hold>();
};

// The window on hidapi's hidraw backend through a LateReadsBus.
LateReadsBus& KernelUpdateTest::MakeLateReader(std::set<std::string> manualTimers) {
  WindowOptions options;
  LateReadsBus* late = nullptr;
  options.wrapBus = [&late](hid::HidBus& bus) {
    auto made = std::make_unique<LateReadsBus>(bus);
    late = made.get();
    return made;
  };
  options.manualTimers = std::move(manualTimers);
  MakeWindow(options);
  return *late;
}

// The running firmware answers the first command before the read thread has read anything from
// the node (a thread that starts or wakes late): hidraw cannot tell when a report that was
// already queued came, and that reply, which came after the channel was opened, must still be
// taken. Each hold covers a whole exchange with the running firmware: the first one (0x10),
// where the update once stood still, and the first of the parameter exchange.
TEST_F(KernelUpdateTest, ReplyQueuedBeforeTheFirstReadIsTaken) {
  LateReadsBus& late = MakeLateReader();
  TfmIsp& w = *window;
  late.HoldReads(std::chrono::seconds(60));
  sim::SimDevice& device = PlugSim(false);
  ASSERT_TRUE(WaitForPanel1(kRunHid));
  ASSERT_TRUE(w.btnStartProgram->isEnabled());
  late.HoldReads(std::chrono::milliseconds(200));
  w.btnStartProgram->click();
  // The reply to 0x10 lets 0x08 go out: the device resets into its updater.
  ASSERT_TRUE(RunUntil([&] { return device.CurrentMode() == sim::Mode::Updater; }, 5000))
      << State();
  ASSERT_TRUE(WaitForProgramOk(1, 60000)) << State();
  EXPECT_EQ(dialogs.Texts(), QStringList{kProgramOk});
  ExpectDeviceUpdated(device, SmallTables());
}

// An updater that answers each request once, and a read thread that wakes only after the reply
// came (a loaded machine): hidraw then times the queued reply no later than the last moment the
// queue was seen empty, before the reply was due. Such a reply differs from the last one taken and
// is taken; the update completes. The engine's deadlines are the test's own: none runs out
// however slow the machine is.
TEST_F(KernelUpdateTest, LoneReplyReadLateIsTaken) {
  LateReadsBus& late = MakeLateReader({"tmDeadline"});
  TfmIsp& w = *window;
  // Each of the first requests to the updater holds the reads back 450 ms: past the reply, which
  // the device sends once, 300 ms after the request (its gate is 200 ms).
  int held = 0;
  QObject::connect(w.engine.get(), &engine::UpdateEngine::hidLogLine, [&](const QString& line) {
    const std::int32_t step = w.engine->CurrentUpdate().ispStep;
    if (line.startsWith(QLatin1String("W ")) && step >= engine::kIspConnect &&
        step <= engine::kIspReadConfig) {
      late.HoldReads(std::chrono::milliseconds(450));
      ++held;
    }
  });
  sim::SimConfig config;
  config.style = sim::ReportStyle::Single;
  sim::SimDevice& device = PlugSim(true, config);
  ASSERT_TRUE(WaitForPanel1(kUpdateHid));
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk(1, 30000)) << State();
  EXPECT_GE(held, 4);
  EXPECT_EQ(dialogs.Texts(), QStringList{kProgramOk});
  ExpectDeviceUpdated(device, SmallTables());
}

// The device pulled out in the middle (its node hangs up: the read fails as on a real unplug)
// ends the update with the step's error and leaves the window idle; after it is plugged in
// again, Start Program completes an update.
struct UnplugCase {
  const char* name;
  bool startsAsUpdater;
  const char* fault;
  std::uint64_t departures;  // the fault's departure, counting those of the update itself
  const char* interruptedError;  // what the window says when the device goes mid-step
};

void PrintTo(const UnplugCase& c, std::ostream* os) { *os << c.name; }

class KernelUnplugTest : public KernelFixture,
                         public ::testing::WithParamInterface<UnplugCase> {};

TEST_P(KernelUnplugTest, UpdateAfterTheDeviceCameBack) {
  const UnplugCase& c = GetParam();
  TfmIsp& w = MakeWindow();
  sim::SimDevice& device = PlugSim(c.startsAsUpdater);
  ASSERT_TRUE(WaitForPanel1(c.startsAsUpdater ? kUpdateHid : kRunHid));
  std::string error;
  ASSERT_TRUE(device.AddFault(c.fault, &error)) << error;
  w.btnStartProgram->click();
  ASSERT_TRUE(RunUntil(
      [&] {
        return device.CurrentMode() == sim::Mode::Absent &&
               device.GetCounters().departures == c.departures;
      },
      30000))
      << State();
  ASSERT_TRUE(RunUntil([&] { return !w.engine->HeldDevice() && bridge.Nodes().empty(); }))
      << State();
  RunFor(300);
  EXPECT_EQ(w.Panel1(), QStringLiteral("No Device"));
  // The channel released: the idle look.
  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle);
  EXPECT_EQ(w.Panel0(), QStringLiteral("Disconnect"));
  // The update ended once, failed: the device left under the step.
  ASSERT_EQ(outcomes.size(), 1u) << State();
  EXPECT_EQ(outcomes[0].kind, engine::OutcomeKind::Failed);
  EXPECT_EQ(outcomes[0].reason, engine::EndReason::DeviceLeft);
  // The user is told that the update did not complete: one dialog, the interrupted step's own
  // error, never a read error.
  ASSERT_EQ(dialogs.entries.size(), 1u) << State();
  EXPECT_EQ(dialogs.entries[0].kind, engine::MessageDialogs::Kind::Error);
  EXPECT_EQ(dialogs.entries[0].text, QString::fromLatin1(c.interruptedError));
  dialogs.entries.clear();

  device.PlugIn();
  ASSERT_TRUE(WaitForPanel1(c.startsAsUpdater ? kUpdateHid : kRunHid)) << State();
  // The update starts again from the beginning, as a user would start it.
  ASSERT_TRUE(w.btnStartProgram->isEnabled());
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk()) << State();
  EXPECT_EQ(dialogs.entries.back().text, kProgramOk);
  ExpectDeviceUpdated(device, SmallTables());
}

INSTANTIATE_TEST_SUITE_P(
    Unplug, KernelUnplugTest,
    ::testing::Values(
        // In the updater, after the ninth request (program packets under way).
        UnplugCase{"DuringIsp", true, "leave-isp:9", 1, "Program Data Error !!"},
        // In the DSP download after the updater's reset (framed command 4: a chunk).
        UnplugCase{"DuringDspDownload", false, "leave-dsp:4", 3, "Dsp Program Error !!"}),
    [](const ::testing::TestParamInfo<UnplugCase>& p) { return std::string(p.param.name); });

// Where no hot-plug notice ever comes (no udev netlink: a container, a sandbox), the device is
// found again after each reset by the controller's own scans, and the update completes.
TEST_F(KernelUpdateTest, WithoutHotPlugNoticesTheUpdateCompletes) {
  TfmIsp& w = MakeWindow(&SmallTables(), hid::HidapiBus::HotPlug::Off);
  ASSERT_FALSE(hidapi->Watching());
  sim::SimDevice& device = PlugSim(false);
  ASSERT_TRUE(WaitForPanel1(kRunHid));
  w.btnStartProgram->click();
  ASSERT_TRUE(WaitForProgramOk()) << State();
  ASSERT_EQ(dialogs.Texts(), QStringList{kProgramOk});
  ExpectDeviceUpdated(device, SmallTables());
  EXPECT_EQ(device.GetCounters().departures, 2u);
}

// Two devices attached: the window holds the first one, says so, and updates it alone; the other
// one gets nothing (no write, none of its reports reaches the channel), and it leaving and
// coming back during the update disturbs nothing.
TEST_F(KernelUpdateTest, TwoDevicesOnlyTheHeldOneIsUpdated) {
  TfmIsp& w = MakeWindow();
  sim::SimDevice& first = PlugSim(false);
  ASSERT_TRUE(WaitForPanel1(kRunHid));
  const std::optional<engine::DeviceIdentity> held = w.engine->HeldDevice();
  ASSERT_TRUE(held);

  // The other one: a bare device that records writes and sends reports of its own.
  auto other = std::make_shared<hid::VirtualDevice>(0x0168, 0x0821);
  std::atomic<int> otherWrites{0};
  other->SetWriteHandler([&](const std::uint8_t*, std::size_t) { ++otherWrites; });
  bridge.Bus().Plug(other);
  ASSERT_TRUE(RunUntil([&] { return dialogs.entries.size() == 1; }));
  EXPECT_TRUE(dialogs.entries[0].text.startsWith(QStringLiteral("Two Varnel devices are attached")))
      << dialogs.entries[0].text.toStdString();
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(held->path)));
  EXPECT_EQ(w.engine->HeldDevice(), held);
  EXPECT_EQ(w.Panel1(), kRunHid);

  QTimer chatter;  // the other device talks all along: a framed record reply, over and over
  const std::vector<std::uint8_t> noise = FramedReply(0xA8, std::vector<std::uint8_t>(51, 0xEE));
  QObject::connect(&chatter, &QTimer::timeout, [&] { other->PushInput(noise); });
  chatter.start(5);

  w.btnStartProgram->click();
  // The other one leaves while the first is away for its reset, and comes back (a new node)
  // while the first one runs its updater.
  ASSERT_TRUE(RunUntil([&] { return first.GetCounters().departures == 1; }, 10000));
  bridge.Bus().Unplug(other);
  ASSERT_TRUE(RunUntil([&] { return w.Panel1() == kUpdateHid &&
                                  w.engine->CurrentUpdate().ispStep >= engine::kIspSyncPackage; }, 10000));
  bridge.Bus().Plug(other);
  ASSERT_TRUE(WaitForProgramOk()) << State();
  chatter.stop();

  ExpectDeviceUpdated(first, SmallTables());
  EXPECT_EQ(otherWrites.load(), 0);
  for (const QString& line : logLines) {
    EXPECT_FALSE(line.contains(QStringLiteral("EE EE EE EE"))) << line.toStdString();
  }
  // The notice once per arrival of the other device, and the success.
  const QStringList texts = dialogs.Texts();
  ASSERT_GE(texts.size(), 2);
  EXPECT_EQ(texts.back(), kProgramOk);
  EXPECT_EQ(texts.count(kProgramOk), 1);
  for (const QString& text : texts) {
    EXPECT_TRUE(text == kProgramOk || text.startsWith(QStringLiteral("Two Varnel devices")))
        << text.toStdString();
  }
  bridge.Bus().Unplug(other);
}

}  // namespace
}  // namespace varnel::testing
