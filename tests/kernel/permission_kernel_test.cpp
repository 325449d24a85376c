// A device node the user may not open (a node of mode 0600 owned by root, opened by `nobody`):
// one clear message that names the fix, the device is not held, and no storm of retries. And
// access granted a moment late (udev applying its rule): the device is taken, and no message.
// As root, the test takes the identity of `nobody` for the time the window runs.
#include "tests/kernel/kernel_fixture.h"

#include <algorithm>
#include <cerrno>

#include <QTimer>

#include "hid/hid_controller.h"
#include "tests/common/forwarding_bus.h"

namespace varnel::testing {
namespace {

// Counts the scans and the check-outs (each begins with a claim) the window asks of the real
// bus.
class CountingBus : public ForwardingBus {
 public:
  explicit CountingBus(hid::HidBus& bus) : ForwardingBus(bus) {}
  std::vector<hid::HidDeviceInfo> Enumerate() override {
    ++scans;
    return inner_.Enumerate();
  }
  std::unique_ptr<hid::HidClaim> Claim(const hid::HidDeviceInfo& info, int* error) override {
    ++checkOuts;
    auto claim = inner_.Claim(info, error);
    if (!claim && error != nullptr) lastError = *error;
    return claim;
  }
  std::unique_ptr<hid::HidHandle> Open(const std::string& path, int* error) override {
    auto handle = inner_.Open(path, error);
    if (!handle && error != nullptr) lastError = *error;
    return handle;
  }

  int scans = 0;
  int checkOuts = 0;
  int lastError = 0;
};

TEST(KernelPermission, NodeTheUserMayNotOpen) {
  TestApp();
  HidrawBridge bridge(NodeTheUserMayNotOpen());
  sim::SimDevice device(bridge.Bus());
  device.PlugIn();
  ASSERT_TRUE(bridge.WaitForNodes(1));
  AsNobody asNobody;
  ASSERT_NO_FATAL_FAILURE(asNobody.Start());

  hid::HidapiBus hidapi;
  CountingBus bus(hidapi);
  RecordingDialogs dialogs;
  app::TfmIspSetup setup;
  setup.bus = &bus;
  setup.tables = &SmallTables();
  setup.dialogs = &dialogs;
  auto window = std::make_unique<app::TfmIsp>(setup);
  // Told once the refusal has lasted the grace that udev gets to grant access.
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); },
                       static_cast<int>(hid::HidController::kAccessGrace.count()) + 5000));
  RunFor(2000);  // several rounds of the controller's scans

  ASSERT_EQ(dialogs.entries.size(), 1u) << dialogs.Texts().join(" | ").toStdString();
  EXPECT_EQ(dialogs.entries[0].kind, engine::MessageDialogs::Kind::Error);
  const QString& text = dialogs.entries[0].text;
  EXPECT_TRUE(text.contains(QStringLiteral("permission denied"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("udev rule"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromStdString(bridge.Nodes().at(0)))) << text.toStdString();
  EXPECT_EQ(bus.lastError, EACCES);
  // Tried again at the scans (access may still come), never more than once a scan.
  EXPECT_GE(bus.checkOuts, 2);
  EXPECT_LE(bus.checkOuts, bus.scans);
  EXPECT_FALSE(window->engine->HeldDevice());
  EXPECT_EQ(window->Panel1(), QStringLiteral("No Device"));
  EXPECT_EQ(device.GetCounters().reports, 0u);
  window.reset();
}

// The node is listed before udev has granted access (mode 0600, root's) and becomes readable
// 500 ms later, with no device event: the window takes the device at a later scan, shows no
// message, and the update completes.
TEST(KernelPermission, AccessGrantedLateIsTakenAndTheUpdateCompletes) {
  TestApp();
  HidrawBridge bridge(NodeTheUserMayNotOpen());
  sim::SimConfig config;
  config.style = sim::ReportStyle::Single;  // as the kernel suite's update tests run it
  sim::SimDevice device(bridge.Bus(), config);
  device.PlugIn();
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::string node = bridge.Nodes().at(0);
  AsNobody asNobody;
  ASSERT_NO_FATAL_FAILURE(asNobody.Start());

  hid::HidapiBus hidapi;
  CountingBus bus(hidapi);
  RecordingDialogs dialogs;
  app::TfmIspSetup setup;
  setup.bus = &bus;
  setup.tables = &SmallTables();
  setup.dialogs = &dialogs;
  auto window = std::make_unique<app::TfmIsp>(setup);
  std::vector<engine::UpdateOutcome> outcomes;
  QObject::connect(window->engine.get(), &engine::UpdateEngine::updateEnded,
                   [&](const engine::UpdateOutcome& o) { outcomes.push_back(o); });
  bool granted = false;
  QTimer::singleShot(500, [&] {
    granted = bridge.SetNodeMode(node, 0666);
    bridge.SetNewNodeMode(0666);  // the nodes after each reset get access at once
  });

  ASSERT_TRUE(RunUntil([&] { return window->Panel1() == QStringLiteral("Detect Run HID"); },
                       10000))
      << dialogs.Texts().join(" | ").toStdString();
  ASSERT_TRUE(granted);
  EXPECT_EQ(bus.lastError, EACCES) << "the node was refused before access came";
  EXPECT_TRUE(dialogs.entries.empty()) << dialogs.Texts().join(" | ").toStdString();

  ASSERT_TRUE(window->btnStartProgram->isEnabled());
  window->btnStartProgram->click();
  ASSERT_TRUE(RunUntil(
      [&] {
        return !outcomes.empty() || std::any_of(dialogs.entries.begin(), dialogs.entries.end(),
                                              [](const auto& e) {
                                                return e.kind == engine::MessageDialogs::Kind::Error;
                                              });
      },
      60000));
  EXPECT_EQ(dialogs.Texts(), QStringList{QStringLiteral(" Program OK !! ")});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].ok()) << engine::ReasonName(outcomes[0].reason);
  ExpectImagesOnDevice(device, SmallTables());
  window.reset();
}

}  // namespace
}  // namespace varnel::testing
