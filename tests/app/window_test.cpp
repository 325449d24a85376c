// The main window at rest: its controls, status bar, timers and state at start, the idle reset,
// the payload guard, and closing while the device is busy.
#include <string>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include "tests/app/app_fixture.h"
#include "usb/lusb_proc.h"

namespace varnel::testing {
namespace {

using Kind = engine::MessageDialogs::Kind;
using app::TfmIsp;

class WindowTest : public AppFixture {};

TEST_F(WindowTest, OpensIdleWithNoDevice) {
  TfmIsp& w = MakeWindow();
  w.show();
  RunFor(50);  // the controller's first scan finds nothing

  EXPECT_EQ(w.windowTitle(), "Update Varnel V1.03 RarErorEvorIzovu");
  EXPECT_EQ(w.Panel0(), "Disconnect");
  EXPECT_EQ(w.Panel1(), "No Device");
  EXPECT_EQ(w.StatusBarColor(), TfmIsp::StatusColor::clBtnFace);
  EXPECT_TRUE(w.engine->StepCaption().isEmpty());
  for (QPushButton* b : {w.bnSecurity, w.bnDspPorgram, w.bnMcuProgram, w.btnStartProgram}) {
    EXPECT_FALSE(b->isEnabled()) << b->objectName().toStdString();
  }
  EXPECT_EQ(w.lbHidShow->text(), "Device Update");
  EXPECT_EQ(w.pbProgress->minimum(), 0);
  EXPECT_EQ(w.pbProgress->maximum(), 100);
  EXPECT_EQ(w.pbProgress->value(), 0);
  EXPECT_EQ(w.sbPanel0->width(), 180);
  EXPECT_FALSE(w.Memory1->isVisible());
  EXPECT_FALSE(w.HidData1->isVisible());
  EXPECT_EQ(w.engine->hidDevice, nullptr);
  EXPECT_EQ(w.engine->usbProc, nullptr);
  EXPECT_FALSE(w.engine->gate.IsOpen());
  EXPECT_EQ(w.engine->ispStep, 0);
  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle);
  EXPECT_EQ(w.engine->imageLength, 0);
  EXPECT_TRUE(dialogs.entries.empty());
}

TEST_F(WindowTest, ControlsSitWhereTheFormPutsThem) {
  TfmIsp& w = MakeWindow();
  w.show();
  struct Case {
    QPushButton* button;
    const char* caption;
    QRect geometry;
  };
  const Case cases[] = {
      {w.bnSecurity, "Security", QRect(88, 52, 80, 25)},
      {w.bnDspPorgram, "Dsp Prog", QRect(168, 52, 80, 25)},
      {w.bnMcuProgram, "Mcu Prog", QRect(248, 52, 80, 25)},
      {w.btnStartProgram, "Start Program ", QRect(88, 48, 241, 30)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.button->text(), c.caption);
    EXPECT_EQ(c.button->geometry(), c.geometry) << c.caption;
    // "Start Program " covers the three others and is the one drawn on top.
    EXPECT_EQ(c.button->parentWidget()->childAt(c.geometry.center()), w.btnStartProgram)
        << c.caption;
  }
  EXPECT_EQ(w.lbHidShow->geometry(), QRect(104, 16, 201, 20));
  EXPECT_EQ(w.width(), 415);
  // Tab order: Mcu Prog, Security, Dsp Prog, Start Program.
  EXPECT_EQ(w.bnMcuProgram->nextInFocusChain(), w.bnSecurity);
  EXPECT_EQ(w.bnSecurity->nextInFocusChain(), w.bnDspPorgram);
  EXPECT_EQ(w.bnDspPorgram->nextInFocusChain(), w.btnStartProgram);
}

// Sends a key press and its release to whatever widget of the application has the focus (or
// to `fallback` when none has), as the keyboard would.
void PressKey(QWidget* fallback, int key) {
  QWidget* target = QApplication::focusWidget() != nullptr ? QApplication::focusWidget() : fallback;
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
  QApplication::sendEvent(target, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier);
  QApplication::sendEvent(target, &release);
}

bool ActivateWindow(QWidget& w) {
  w.show();
  w.activateWindow();
  return RunUntil([&] { return QApplication::activeWindow() == &w; }, 2000);
}

// The keyboard reaches only the button the user sees: the covered ones never take the focus,
// "Start Program " takes it when it becomes usable, and Enter, the keypad's Enter and Space
// each press it.
TEST_F(WindowTest, KeyboardPressesOnlyTheVisibleButton) {
  auto device = PlugDevice(kRunProduct);
  for (const int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
    SCOPED_TRACE(key);
    TfmIsp& w = MakeWindow();
    ASSERT_TRUE(ActivateWindow(w));
    ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
    ASSERT_TRUE(w.btnStartProgram->isEnabled());
    EXPECT_TRUE(w.btnStartProgram->hasFocus());
    for (int i = 0; i < 5; ++i) {
      PressKey(&w, Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), w.btnStartProgram) << "after Tab " << i + 1;
    }
    PressKey(&w, Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), w.btnStartProgram);

    PressKey(&w, key);
    EXPECT_FALSE(w.btnStartProgram->isEnabled());  // pressed: the one-button update is running
    EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::EnteringUpdater);
    EXPECT_TRUE(w.engine->tmMcuProg.isActive());
    DestroyWindow();
  }
}

TEST_F(WindowTest, CoveredButtonsAreNeverReachedByKeyboard) {
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(ActivateWindow(w));
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  for (QPushButton* covered : {w.bnSecurity, w.bnDspPorgram, w.bnMcuProgram}) {
    EXPECT_EQ(covered->focusPolicy(), Qt::NoFocus) << covered->objectName().toStdString();
    EXPECT_TRUE(covered->isEnabled());
  }
  // The only visible button is disabled: Tab, Space and Enter find nothing to press.
  w.btnStartProgram->setEnabled(false);
  for (const int key : {Qt::Key_Tab, Qt::Key_Space, Qt::Key_Tab, Qt::Key_Return, Qt::Key_Backtab,
                        Qt::Key_Space}) {
    PressKey(&w, key);
    QWidget* focus = QApplication::focusWidget();
    EXPECT_TRUE(focus == nullptr || focus->window() != &w || focus == &w)
        << focus->objectName().toStdString();
  }
  RunFor(200);
  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle);
  EXPECT_EQ(w.engine->usbProc, nullptr);
  EXPECT_EQ(WriteCount(), 0u);
  // Usable again, the button has the focus back at once.
  w.btnStartProgram->setEnabled(true);
  EXPECT_TRUE(w.btnStartProgram->hasFocus());
}

// The focus mark is drawn without a Tab first: the focused button looks different.
TEST_F(WindowTest, FocusedButtonShowsItsMark) {
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(ActivateWindow(w));
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  ASSERT_TRUE(w.btnStartProgram->hasFocus());
  const QImage focused = w.btnStartProgram->grab().toImage();
  w.btnStartProgram->clearFocus();
  const QImage unfocused = w.btnStartProgram->grab().toImage();
  EXPECT_NE(focused, unfocused);
}

TEST_F(WindowTest, WindowKeepsItsDesignSize) {
  TfmIsp& w = MakeWindow();
  w.show();
  RunFor(20);
  const QSize design(415, 133);
  EXPECT_EQ(w.size(), design);
  EXPECT_EQ(w.minimumSize(), design);
  EXPECT_EQ(w.maximumSize(), design);
  EXPECT_FALSE(w.sbStatus->isSizeGripEnabled());
  for (const QSize attempt : {QSize(800, 600), QSize(300, 60)}) {
    w.resize(attempt);
    RunFor(20);
    EXPECT_EQ(w.size(), design);
    EXPECT_TRUE(w.btnStartProgram->isVisibleTo(&w));
    EXPECT_EQ(w.btnStartProgram->geometry(), QRect(88, 48, 241, 30));
  }
}

// The engine keeps its progress by a progress bar's rules (the command line has no bar), and the
// window's bar shows exactly it: for a run of maxima and values, including values outside the
// range and a maximum below the value, the window's bar, a bar given the same calls directly and
// the engine agree, and the engine reports a new value exactly when the bar does.
TEST_F(WindowTest, ProgressBarFollowsTheEngineByABarsRules) {
  TfmIsp& w = MakeWindow();
  QProgressBar reference;
  reference.setRange(0, 100);
  reference.setValue(0);
  int engineValues = 0;
  int referenceValues = 0;
  QObject::connect(w.engine.get(), &engine::UpdateEngine::progressValueChanged,
                   [&](int) { ++engineValues; });
  QObject::connect(&reference, &QProgressBar::valueChanged, [&](int) { ++referenceValues; });
  struct Step {
    bool maximum;  // SetMaximum, else SetValue
    int n;
  };
  const Step steps[] = {{true, 3}, {false, 2},  {false, 7},  {false, 3}, {true, 2},
                        {false, 1}, {false, 0}, {true, 0},   {false, 5}, {false, -4},
                        {true, -2}, {false, -3}, {true, 50}, {false, 50}, {false, 0}};
  for (const Step& s : steps) {
    SCOPED_TRACE((s.maximum ? "maximum " : "value ") + std::to_string(s.n));
    if (s.maximum) {
      w.engine->SetProgressMaximum(s.n);
      reference.setMaximum(s.n);
    } else {
      w.engine->SetProgressValue(s.n);
      reference.setValue(s.n);
    }
    EXPECT_EQ(w.engine->Progress().Value(), reference.value());
    EXPECT_EQ(w.engine->Progress().Minimum(), reference.minimum());
    EXPECT_EQ(w.engine->Progress().Maximum(), reference.maximum());
    EXPECT_EQ(w.pbProgress->value(), reference.value());
    EXPECT_EQ(w.pbProgress->maximum(), reference.maximum());
    EXPECT_EQ(engineValues, referenceValues);
  }
}

TEST_F(WindowTest, DisconnectWithoutChannelResetsTheLookButNotTheGate) {
  TfmIsp& w = MakeWindow();
  w.engine->gate.SetOpen(true);
  w.engine->ispStep = 7;
  w.engine->SetStatusColor(TfmIsp::StatusColor::clRed);
  w.engine->SetPanel0("busy");
  w.engine->SetProgressValue(42);
  w.engine->SetStepCaption("Sync Program");
  w.engine->Offer(&engine::Offers::security, true);

  w.engine->Disconnect();

  EXPECT_TRUE(w.engine->gate.IsOpen());  // no channel: the gate stays as it was
  EXPECT_EQ(w.engine->ispStep, 1);
  EXPECT_EQ(w.StatusBarColor(), TfmIsp::StatusColor::clBtnFace);
  EXPECT_EQ(w.Panel0(), "Disconnect");
  EXPECT_EQ(w.pbProgress->value(), 0);
  EXPECT_EQ(w.engine->StepCaption(), "Sync Program");  // untouched, as are the buttons and panel 1
  EXPECT_TRUE(w.bnSecurity->isEnabled());
  EXPECT_EQ(w.Panel1(), "No Device");
}

TEST_F(WindowTest, DisconnectStopsAndReleasesTheChannel) {
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  ASSERT_TRUE(w.engine->OpenChannel());
  w.engine->gate.SetOpen(true);
  ASSERT_TRUE(w.engine->usbProc->Running());

  w.engine->Disconnect();

  EXPECT_EQ(w.engine->usbProc, nullptr);
  EXPECT_FALSE(w.engine->gate.IsOpen());
  EXPECT_EQ(w.engine->ispStep, 1);
  EXPECT_NE(w.engine->hidDevice, nullptr);  // the device stays held
  EXPECT_EQ(w.Panel1(), "Detect Run HID");
  EXPECT_FALSE(w.engine->SendCommand(LCmd(1, 0x12), kFormFramed));  // nothing to send through
}

TEST_F(WindowTest, SyntheticPayloadsNeverReachARealDevice) {
  struct Case {
    bool allowSynthetic;
    bool synthetic;
    bool mayProgram;
  };
  const Case cases[] = {{true, true, true}, {false, true, false}, {false, false, true},
                        {true, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "allow " << c.allowSynthetic << " synthetic " << c.synthetic);
    images::ImageTables tables = SmallTables();
    tables.synthetic = c.synthetic;
    dialogs.entries.clear();
    TfmIsp& w = MakeWindow(&tables, c.allowSynthetic);
    EXPECT_EQ(w.engine->PayloadsMayBeProgrammed(), c.mayProgram);
    if (c.mayProgram) {
      EXPECT_TRUE(dialogs.entries.empty());
    } else {
      ASSERT_EQ(dialogs.entries.size(), 1u);
      EXPECT_EQ(dialogs.entries[0].kind, Kind::Error);
      EXPECT_TRUE(dialogs.entries[0].text.contains("test payloads"));
    }
    DestroyWindow();
  }
}

TEST_F(WindowTest, RefusedProgrammingSendsNothingToTheDevice) {
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow(&SmallTables(), /*allowSynthetic=*/false);
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  w.btnStartProgram->click();
  RunFor(300);
  EXPECT_EQ(WriteCount(), 0u);
  EXPECT_EQ(w.engine->usbProc, nullptr);
  EXPECT_FALSE(w.engine->tmMcuProg.isActive());
  ASSERT_FALSE(dialogs.entries.empty());
  EXPECT_EQ(dialogs.entries.back().kind, Kind::Error);
}

// Closing the window in the middle of the MCU update: the channel is gone when close returns,
// no timer is left to restart anything, and the device gets nothing more.
TEST_F(WindowTest, ClosingDuringAnUpdateStopsEverything) {
  sim::SimConfig config;
  config.zeroLatency = true;
  sim::SimDevice& device = PlugSim(false, config);
  TfmIsp& w = MakeWindow();
  w.show();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  w.btnStartProgram->click();
  ASSERT_TRUE(RunUntil([&] { return device.GetCounters().programPackets >= 1; }, 20000))
      << "the update did not reach the program packets";

  w.close();

  EXPECT_EQ(w.engine->usbProc, nullptr);
  for (QTimer* t : {&w.engine->tmUsbWait, &w.engine->tmWaitDisconnect, &w.engine->tmMcuProg,
                    &w.engine->tmDspProgram, &w.engine->tmRunStep, &w.engine->tmDeadline}) {
    EXPECT_FALSE(t->isActive()) << t->objectName().toStdString();
  }
  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle) << "the update goes no further";
  const std::uint64_t reports = device.GetCounters().reports;
  RunFor(300);
  EXPECT_EQ(device.GetCounters().reports, reports);
  DestroyWindow();
  EXPECT_EQ(device.GetCounters().reports, reports);
}

// Destroying the window while the device streams replies and a channel is open: the read and
// writer threads are gone when the destructor returns (the sanitizer builds catch leftovers).
TEST_F(WindowTest, DestructionDuringTrafficIsClean) {
  sim::SimConfig config;
  config.zeroLatency = true;
  sim::SimDevice& device = PlugSim(true, config);
  MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Update HID"));
  window->btnStartProgram->click();
  ASSERT_TRUE(RunUntil([&] { return device.GetCounters().updaterRequests >= 3; }, 20000));
  DestroyWindow();
  const std::uint64_t reports = device.GetCounters().reports;
  RunFor(200);
  EXPECT_EQ(device.GetCounters().reports, reports);
}

}  // namespace
}  // namespace varnel::testing
