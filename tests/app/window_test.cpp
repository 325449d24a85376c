// The main window at rest: its controls, status bar and state at start, what each of the
// engine's signals shows, the progress bar's rules, the payload guard, and closing while the
// device is busy.
#include <string>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QPalette>

#include "tests/app/app_fixture.h"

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
  EXPECT_FALSE(w.engine->HeldDevice().has_value());
  EXPECT_EQ(w.engine->Connection(), engine::ConnectionState::None);
  EXPECT_EQ(w.engine->CurrentOffers(), engine::Offers{});
  EXPECT_EQ(w.engine->CurrentUpdate(), engine::UpdateState{});
  EXPECT_EQ(w.engine->CurrentPhaseProgress(), engine::PhaseProgress{});
  EXPECT_TRUE(dialogs.entries.empty());
  EXPECT_TRUE(outcomes.empty());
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
    EXPECT_TRUE(outcomes.empty());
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
  EXPECT_TRUE(outcomes.empty());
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
// window's bar shows exactly it from the two signals the engine gives for it (a new range, a new
// value): for a run of maxima and values, including values outside the range and a maximum
// below the value, the engine's model, a bar given the same calls directly and the window's bar
// agree, and the model reports a new value exactly when the bar does.
TEST_F(WindowTest, ProgressBarFollowsTheEngineByABarsRules) {
  TfmIsp& w = MakeWindow();
  engine::ProgressModel model;
  QProgressBar reference;
  reference.setRange(0, 100);
  reference.setValue(0);
  int modelValues = 0;
  int referenceValues = 0;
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
      if (model.SetMaximum(s.n)) {
        emit w.engine->progressRangeChanged(model.Minimum(), model.Maximum());
      }
      reference.setMaximum(s.n);
    } else {
      if (model.SetValue(s.n)) {
        ++modelValues;
        emit w.engine->progressValueChanged(model.Value());
      }
      reference.setValue(s.n);
    }
    EXPECT_EQ(model.Value(), reference.value());
    EXPECT_EQ(model.Minimum(), reference.minimum());
    EXPECT_EQ(model.Maximum(), reference.maximum());
    EXPECT_EQ(w.pbProgress->value(), reference.value());
    EXPECT_EQ(w.pbProgress->minimum(), reference.minimum());
    EXPECT_EQ(w.pbProgress->maximum(), reference.maximum());
    EXPECT_EQ(modelValues, referenceValues);
  }
}

// The window is a view: each signal of the engine changes its own control and nothing else,
// and the window shows the engine's state as it is when the window is built.
TEST_F(WindowTest, EachSignalOfTheEngineShowsInItsControl) {
  TfmIsp& w = MakeWindow();
  RunFor(20);
  QStringList panel1;
  QObject::connect(&w, &TfmIsp::panel1Changed, [&](const QString& t) { panel1.append(t); });

  emit w.engine->statusColorChanged(engine::StatusColor::clRed);
  EXPECT_EQ(w.StatusBarColor(), TfmIsp::StatusColor::clRed);
  EXPECT_EQ(w.sbStatus->palette().color(QPalette::Window), QColor(Qt::red));
  emit w.engine->statusTextChanged("Sync Program");
  EXPECT_EQ(w.Panel0(), "Sync Program");
  EXPECT_EQ(w.Panel1(), "No Device");

  emit w.engine->connectionChanged(engine::ConnectionState::Update);
  EXPECT_EQ(w.Panel1(), "Detect Update HID");
  emit w.engine->connectionChanged(engine::ConnectionState::Update);  // no change
  emit w.engine->connectionChanged(engine::ConnectionState::Leaving);
  EXPECT_EQ(w.Panel1(), "No Device");
  emit w.engine->connectionChanged(engine::ConnectionState::Run);
  EXPECT_EQ(w.Panel1(), "Detect Run HID");
  EXPECT_EQ(panel1, (QStringList{"Detect Update HID", "No Device", "Detect Run HID"}));

  emit w.engine->progressRangeChanged(0, 7);
  emit w.engine->progressValueChanged(5);
  EXPECT_EQ(w.pbProgress->maximum(), 7);
  EXPECT_EQ(w.pbProgress->value(), 5);
  EXPECT_EQ(w.Panel0(), "Sync Program");  // untouched by the others

  // Colour and text back to idle; the step caption is never shown in the window.
  emit w.engine->stepCaptionChanged("Connect");
  emit w.engine->statusColorChanged(engine::StatusColor::clBtnFace);
  emit w.engine->statusTextChanged("Disconnect");
  EXPECT_EQ(w.StatusBarColor(), TfmIsp::StatusColor::clBtnFace);
  EXPECT_NE(w.sbStatus->palette().color(QPalette::Window), QColor(Qt::red));
  EXPECT_EQ(w.Panel0(), "Disconnect");
  EXPECT_EQ(w.Panel1(), "Detect Run HID");
  for (const QLabel* label : w.findChildren<QLabel*>()) {
    EXPECT_NE(label->text(), "Connect") << label->objectName().toStdString();
  }
  DestroyWindow();

  // A window built while the engine holds a device shows it at once.
  auto device = PlugDevice(kUpdateProduct);
  TfmIsp& again = MakeWindow();
  ASSERT_TRUE(WaitForPanel1("Detect Update HID"));
  EXPECT_TRUE(again.btnStartProgram->isEnabled());
  EXPECT_TRUE(again.bnSecurity->isEnabled());
  EXPECT_FALSE(again.bnMcuProgram->isEnabled());
  EXPECT_FALSE(again.bnDspPorgram->isEnabled());
}

// The synthetic test payloads are refused only on a real bus: then each command ends at once,
// refused, with its error dialog, and nothing reaches the device; elsewhere the update starts.
TEST_F(WindowTest, SyntheticPayloadsNeverReachARealDevice) {
  struct Case {
    bool allowSynthetic;
    bool synthetic;
    bool mayProgram;
  };
  const Case cases[] = {{true, true, true}, {false, true, false}, {false, false, true},
                        {true, false, true}};
  auto device = PlugDevice(kRunProduct);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "allow " << c.allowSynthetic << " synthetic " << c.synthetic);
    images::ImageTables tables = SmallTables();
    tables.synthetic = c.synthetic;
    dialogs.entries.clear();
    TfmIsp& w = MakeWindow(&tables, c.allowSynthetic);
    EXPECT_EQ(w.engine->ProgrammingRefused(), !c.mayProgram);
    EXPECT_TRUE(dialogs.entries.empty()) << "nothing is said before a command";
    ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
    const std::size_t written = WriteCount();
    w.btnStartProgram->click();
    if (c.mayProgram) {
      EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::EnteringUpdater);
      EXPECT_TRUE(outcomes.empty());
      EXPECT_TRUE(dialogs.entries.empty());
    } else {
      ASSERT_EQ(outcomes.size(), 1u);
      EXPECT_EQ(outcomes[0].reason, engine::EndReason::Refused);
      ASSERT_EQ(dialogs.entries.size(), 1u);
      EXPECT_EQ(dialogs.entries[0].kind, Kind::Error);
      EXPECT_TRUE(dialogs.entries[0].text.contains("test payloads"));
      RunFor(200);
      EXPECT_EQ(WriteCount(), written);
    }
    DestroyWindow();
  }
}

TEST_F(WindowTest, RefusedProgrammingSendsNothingToTheDevice) {
  auto device = PlugDevice(kRunProduct);
  TfmIsp& w = MakeWindow(&SmallTables(), /*allowSynthetic=*/false);
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  for (QPushButton* button : {w.btnStartProgram, w.bnMcuProgram, w.bnSecurity, w.bnDspPorgram}) {
    SCOPED_TRACE(button->objectName().toStdString());
    outcomes.clear();
    button->click();
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].kind, engine::OutcomeKind::Failed);
    EXPECT_EQ(outcomes[0].reason, engine::EndReason::Refused);
    EXPECT_EQ(outcomes[0].phase, engine::Phase::Idle);
    EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle);
    EXPECT_TRUE(button->isEnabled()) << "offered again";
  }
  RunFor(300);
  EXPECT_EQ(WriteCount(), 0u);
  ASSERT_EQ(dialogs.entries.size(), 4u);
  EXPECT_EQ(dialogs.entries.back().kind, Kind::Error);
}

// Closing the window in the middle of the MCU update: the update ends there, aborted, without a
// dialog; no timer is left to restart anything (the engine's later timers run out by hand here),
// and the device gets nothing more.
TEST_F(WindowTest, ClosingDuringAnUpdateStopsEverything) {
  sim::SimConfig config;
  config.zeroLatency = true;
  sim::SimDevice& device = PlugSim(false, config);
  WindowOptions options;
  options.manualTimers = {"tmDeadline", "tmWaitDisconnect", "tmDspProgram", "tmRunStep"};
  TfmIsp& w = MakeWindow(options);
  w.show();
  ASSERT_TRUE(WaitForPanel1("Detect Run HID"));
  w.btnStartProgram->click();
  ASSERT_TRUE(RunUntil([&] { return device.GetCounters().programPackets >= 1; }, 20000))
      << "the update did not reach the program packets";

  w.close();

  EXPECT_EQ(w.engine->CurrentPhase(), engine::Phase::Idle) << "the update goes no further";
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, engine::OutcomeKind::Aborted);
  EXPECT_EQ(outcomes[0].phase, engine::Phase::Isp);
  EXPECT_TRUE(dialogs.entries.empty());
  for (const char* name : {"tmDeadline", "tmWaitDisconnect", "tmDspProgram", "tmRunStep"}) {
    EXPECT_FALSE(timers->IsActive(name)) << name;
  }
  EXPECT_EQ(w.Panel0(), "Disconnect");
  const std::uint64_t reports = device.GetCounters().reports;
  timers->Advance(60000);
  RunFor(300);
  EXPECT_EQ(device.GetCounters().reports, reports);
  EXPECT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(dialogs.entries.empty());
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
