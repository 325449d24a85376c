// A device node the user may not open (a node of mode 0600 owned by root, opened by `nobody`):
// one clear message that names the fix, the device is not held, and no storm of retries.
// As root, the test takes the identity of `nobody` for the time the window runs.
#include "tests/kernel/kernel_fixture.h"

#include <atomic>
#include <cerrno>

namespace varnel::testing {
namespace {

// Counts the opens the window asks of the real bus.
class CountingBus : public hid::HidBus {
 public:
  explicit CountingBus(hid::HidBus& bus) : bus_(bus) {}
  std::vector<hid::HidDeviceInfo> Enumerate() override { return bus_.Enumerate(); }
  std::unique_ptr<hid::HidHandle> Open(const std::string& path, int* error) override {
    ++opens;
    auto handle = bus_.Open(path, error);
    if (!handle && error != nullptr) lastError = *error;
    return handle;
  }
  void SetChangeListener(std::function<void()> listener) override {
    bus_.SetChangeListener(std::move(listener));
  }
  std::atomic<int> opens{0};
  int lastError = 0;

 private:
  hid::HidBus& bus_;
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
  ASSERT_TRUE(RunUntil([&] { return !dialogs.entries.empty(); }, 5000));
  RunFor(2000);  // several rounds of the controller's scans

  ASSERT_EQ(dialogs.entries.size(), 1u) << dialogs.Texts().join(" | ").toStdString();
  EXPECT_EQ(dialogs.entries[0].kind, app::MessageDialogs::Kind::Error);
  const QString& text = dialogs.entries[0].text;
  EXPECT_TRUE(text.contains(QStringLiteral("permission denied"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("udev rule"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromStdString(bridge.Nodes().at(0)))) << text.toStdString();
  EXPECT_EQ(bus.lastError, EACCES);
  // One attempt when the device was found: a scan that finds nothing new opens nothing.
  EXPECT_EQ(bus.opens.load(), 1);
  EXPECT_EQ(window->hidDevice, nullptr);
  EXPECT_EQ(window->Panel1(), QStringLiteral("No Device"));
  EXPECT_EQ(device.GetCounters().reports, 0u);
  window.reset();
}

}  // namespace
}  // namespace varnel::testing
