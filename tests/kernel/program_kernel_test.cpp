// varnel-update as shipped (the repository's synthetic payloads) on an emulated device: its own
// start function builds the application on the real bus. Every programming button is pressed as
// a user would, each refusal dialog is closed as a user would, and the device receives nothing
// of an update.
#include "tests/kernel/kernel_bridge.h"

#include "tests/common/test_program.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QStringList>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/programs/updater_program.h"
#include "app/tfm_isp.h"
#include "sim/sim_device.h"

namespace varnel::testing {
namespace {

TEST(KernelProgram, ShippedProgramRefusesEveryUpdateStep) {
  HidrawBridge bridge;
  sim::SimDevice device(bridge.Bus());
  device.PlugIn();
  ASSERT_TRUE(bridge.WaitForNodes(1));
  const std::vector<std::uint8_t> flashBefore = device.McuFlash();
  const std::vector<std::uint8_t> dspBefore = device.DspMemory();

  QStringList shown;      // the texts of the message boxes, in order
  QStringList pressed;    // the buttons pressed
  bool held = false;
  int argc = 1;
  char name[] = "varnel-update";
  char* argv[] = {name, nullptr};
  const int code = app::RunUpdaterProgram(argc, argv, [&](app::TfmIsp& w) {
    // Closes every message box as soon as it is up, keeping its text.
    auto* closer = new QTimer(&w);
    QObject::connect(closer, &QTimer::timeout, [&shown] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        shown << box->text();
        box->button(QMessageBox::Ok)->click();
      }
    });
    closer->start(20);

    QPushButton* const buttons[] = {w.btnStartProgram, w.bnMcuProgram, w.bnSecurity,
                                    w.bnDspPorgram};
    // One button after the other, each once the previous one's handling has returned; then the
    // window is closed, which ends the program.
    // The waiter below holds the function; it holds itself only weakly (no cycle to leak).
    auto press = std::make_shared<std::function<void(std::size_t)>>();
    *press = [&, self = std::weak_ptr(press), buttons](std::size_t i) {
      if (i == std::size(buttons)) {
        QTimer::singleShot(500, &w, [&w] { w.close(); });
        return;
      }
      QPushButton* b = buttons[i];
      pressed << b->text();
      if (b->isEnabled()) {
        b->click();
      }
      QTimer::singleShot(50, &w, [self, i] {
        if (const auto next = self.lock()) (*next)(i + 1);
      });
    };
    // Wait until the device is held (all four buttons enabled in run mode).
    auto* waiter = new QTimer(&w);
    auto started = std::make_shared<int>(0);
    QObject::connect(waiter, &QTimer::timeout, [&, waiter, started, press] {
      if (w.Panel1() == QLatin1String("Detect Run HID")) {
        held = true;
        waiter->stop();
        (*press)(0);
      } else if (++*started > 500) {
        waiter->stop();
        w.close();
      }
    });
    waiter->start(20);
  });

  EXPECT_EQ(code, 0);
  ASSERT_TRUE(held) << "the program never held the emulated device";
  ASSERT_EQ(pressed.size(), 4);
  ASSERT_EQ(shown.size(), 4) << shown.join(" | ").toStdString();
  for (const QString& text : shown) {
    EXPECT_TRUE(text.contains(QStringLiteral("test payloads"))) << text.toStdString();
  }

  // Nothing of an update reached the device: no reset into the updater, no ISP request, no
  // parameter request, no DSP chunk, no closing exchange; its memories are as they were.
  const sim::Counters counters = device.GetCounters();
  EXPECT_EQ(counters.updaterRequests, 0u);
  EXPECT_EQ(counters.programPackets, 0u);
  EXPECT_EQ(counters.dspChunks, 0u);
  EXPECT_EQ(counters.departures, 0u);
  for (const sim::LoggedRequest& r : device.RequestLog()) {
    ASSERT_GT(r.report.size(), 6u);
    const std::uint8_t command = r.report[6];
    for (const int forbidden : {0x08, 0xA8, 0x53, 0x1A, 0x12, 0x04}) {
      EXPECT_NE(int{command}, forbidden) << "framed command " << int{command} << " reached the device";
    }
  }
  EXPECT_EQ(device.McuFlash(), flashBefore);
  EXPECT_EQ(device.DspMemory(), dspBefore);
  EXPECT_EQ(device.CurrentMode(), sim::Mode::Run);
}

}  // namespace

// The shipped program makes its own application object: only the testbed here.
std::shared_ptr<void> SetUpTestProgram(int&, char**) {
  KernelTestbed::Get();
  return std::shared_ptr<void>(nullptr, [](void*) { KernelTestbed::Shutdown(); });
}

}  // namespace varnel::testing
