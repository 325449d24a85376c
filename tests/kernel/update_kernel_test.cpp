// The whole update as a user with a real device runs it: the window on hidapi's hidraw backend
// and libudev, the simulated device behind emulated hidraw nodes that come and go as the
// device leaves and returns under its other identity.
#include "tests/kernel/kernel_fixture.h"

#include <atomic>
#include <string>

#include <QPushButton>
#include <QTimer>

namespace varnel::testing {
namespace {

using app::TfmIsp;

const QString kRunHid = QStringLiteral("Detect Run HID");
const QString kUpdateHid = QStringLiteral("Detect Update HID");
const QString kProgramOk = QStringLiteral(" Program OK !! ");

class LateReader;

class KernelUpdateTest : public KernelFixture {
 protected:
  LateReader& MakeLateReader();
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

// An engine whose read thread does not read before a set moment (it pauses as it does before a
// reply gate is due): a reply may be queued in the node before the thread's first read.
class LateReader : public engine::UpdateEngine {
 public:
  using engine::UpdateEngine::UpdateEngine;
  ~LateReader() override { Shutdown(); }
  std::chrono::steady_clock::time_point ReportsWantedFrom(hid::HidDevice* device) override {
    const std::chrono::steady_clock::time_point hold{
        std::chrono::nanoseconds(holdUntilNs.load())};
    return std::max(engine::UpdateEngine::ReportsWantedFrom(device), hold);
  }
  void HoldReads(std::chrono::milliseconds ms) {
    holdUntilNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      (std::chrono::steady_clock::now() + ms).time_since_epoch())
                      .count();
  }
  std::atomic<std::int64_t> holdUntilNs{0};
};

// The window on a LateReader on the real hidraw backend, counting its " Program OK !! ".
LateReader& KernelUpdateTest::MakeLateReader() {
  hidapi = std::make_unique<hid::HidapiBus>(0x0168);
  app::TfmIspSetup setup;
  setup.bus = hidapi.get();
  setup.tables = &SmallTables();
  setup.dialogs = &dialogs;
  auto late = std::make_unique<LateReader>(setup);
  LateReader& reader = *late;
  window = std::make_unique<TfmIsp>(std::move(late));
  QObject::connect(&reader, &engine::UpdateEngine::programOk, [this] { ++programOks; });
  return reader;
}

// The running firmware answers the first command before the read thread has read anything from
// the node (a thread that starts or wakes late): hidraw cannot tell when a report that was
// already queued came, and that reply, which came after the channel was opened, must still be
// taken. Each hold covers a whole exchange with the running firmware: the first one (0x10),
// where the update once stood still, and the first of the parameter exchange.
TEST_F(KernelUpdateTest, ReplyQueuedBeforeTheFirstReadIsTaken) {
  LateReader& late = MakeLateReader();
  TfmIsp& w = *window;
  QObject::connect(&late, &engine::UpdateEngine::hidLogLine,
                   [this](const QString& line) { logLines << line; });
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
// is taken; the update completes. The limits are a minute, longer than the test waits.
TEST_F(KernelUpdateTest, LoneReplyReadLateIsTaken) {
  LateReader& late = MakeLateReader();
  TfmIsp& w = *window;
  // Each of the first requests to the updater holds the reads back 450 ms: past the reply, which
  // the device sends once, 300 ms after the request (its gate is 200 ms).
  int held = 0;
  QObject::connect(&late, &engine::UpdateEngine::hidLogLine, [&](const QString& line) {
    logLines << line;
    if (line.startsWith(QLatin1String("W ")) && late.ispStep >= engine::UpdateEngine::kIspConnect &&
        late.ispStep <= engine::UpdateEngine::kIspReadConfig) {
      late.HoldReads(std::chrono::milliseconds(450));
      ++held;
    }
  });
  sim::SimConfig config;
  config.style = sim::ReportStyle::Single;
  sim::SimDevice& device = PlugSim(true, config);
  ASSERT_TRUE(WaitForPanel1(kUpdateHid));
  w.engine->phaseLimits.replyMs = 60000;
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
  ASSERT_TRUE(RunUntil([&] { return w.engine->hidDevice == nullptr && bridge.Nodes().empty(); }))
      << State();
  RunFor(300);
  EXPECT_EQ(w.Panel1(), QStringLiteral("No Device"));
  EXPECT_EQ(w.engine->usbProc, nullptr);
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
  hid::HidDevice* held = w.engine->hidDevice;

  // The other one: a bare device that records writes and sends reports of its own.
  auto other = std::make_shared<hid::VirtualDevice>(0x0168, 0x0821);
  std::atomic<int> otherWrites{0};
  other->SetWriteHandler([&](const std::uint8_t*, std::size_t) { ++otherWrites; });
  bridge.Bus().Plug(other);
  ASSERT_TRUE(RunUntil([&] { return dialogs.entries.size() == 1; }));
  EXPECT_TRUE(dialogs.entries[0].text.startsWith(QStringLiteral("Two Varnel devices are attached")))
      << dialogs.entries[0].text.toStdString();
  EXPECT_TRUE(dialogs.entries[0].text.contains(QString::fromStdString(held->Path())));
  EXPECT_EQ(w.engine->hidDevice, held);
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
  ASSERT_TRUE(RunUntil([&] { return w.Panel1() == kUpdateHid && w.engine->ispStep >= 3; }, 10000));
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
