// The main window: its controls and their initial state, the status bar texts and colour,
// start-up, close, destruction and the idle reset.
// Its captions, texts and object names are kept verbatim, misspellings included.
#include "app/tfm_isp.h"
#include "app/window_texts.h"

#include <exception>
#include <stdexcept>

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStringList>
#include <QVBoxLayout>

#include "app/diag_windows.h"
#include "hid/hid_controller.h"
#include "usb/lusb_proc.h"
#include "protocol/device.h"

namespace varnel::app {

namespace {

// The window's size. The size is fixed: the controls sit at fixed positions and the form has
// nothing to give to a larger window, nor room to lose.
constexpr int kClientWidth = 415;
constexpr int kClientHeight = 133;  // the form, the progress bar and the status bar
constexpr int kOuterWidth = 431;    // with the window frame
constexpr int kOuterHeight = 172;   // with the title bar

// The window's fonts, or the nearest ones this machine has.
QFont UiFont(int pixelSize) {
  QFont font;
  font.setFamilies(QStringList{QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                               QStringLiteral("DejaVu Sans"), QStringLiteral("Sans Serif")});
  font.setStyleHint(QFont::SansSerif);
  font.setPixelSize(pixelSize);
  return font;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const QString& caption, int left,
                        int top, int width, int height) {
  auto* button = new QPushButton(caption, parent);
  button->setObjectName(QLatin1String(name));
  button->setFont(UiFont(13));
  button->setGeometry(left, top, width, height);
  return button;
}

// Keeps the keyboard on the one button the user can see: whenever "Start Program " becomes
// enabled while nothing in the window holds the focus, it takes the focus, so Enter or Space
// presses it without a Tab first.
class FocusOnEnable : public QObject {
 public:
  explicit FocusOnEnable(QPushButton* button) : QObject(button), button_(button) {
    button->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == button_ && event->type() == QEvent::EnabledChange && button_->isEnabled()) {
      const QWidget* current = button_->window()->focusWidget();
      if (current == nullptr || current == button_ || !current->isEnabled()) {
        button_->setFocus(Qt::OtherFocusReason);
      }
    }
    return false;
  }

 private:
  QPushButton* button_;
};

}  // namespace

TfmIsp::TfmIsp(const TfmIspSetup& setupIn, QWidget* parent)
    : QMainWindow(parent), setup(setupIn) {
  setObjectName(QStringLiteral("fmIsp"));
  setWindowTitle(QStringLiteral("Update Varnel V1.03 RarErorEvorIzovu"));
  setFont(UiFont(11));

  // The form area: the label and the four buttons at fixed positions, then the progress bar
  // above the status bar.
  auto* central = new QWidget(this);
  auto* column = new QVBoxLayout(central);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* form = new QWidget(central);
  column->addWidget(form, 1);

  lbHidShow = new QLabel(QStringLiteral("Device Update"), form);
  lbHidShow->setObjectName(QStringLiteral("lbHidShow"));
  lbHidShow->setFont(UiFont(16));
  lbHidShow->setAlignment(Qt::AlignCenter);
  lbHidShow->setGeometry(104, 16, 201, 20);

  bnSecurity = MakeButton(form, "bnSecurity", QStringLiteral("Security"), 88, 52, 80, 25);
  bnDspPorgram = MakeButton(form, "bnDspPorgram", QStringLiteral("Dsp Prog"), 168, 52, 80, 25);
  bnMcuProgram = MakeButton(form, "bnMcuProgram", QStringLiteral("Mcu Prog"), 248, 52, 80, 25);
  // Last in the control order, so it is drawn over the three smaller buttons it covers.
  btnStartProgram =
      MakeButton(form, "btnStartProgram", QStringLiteral("Start Program "), 88, 48, 241, 30);
  btnStartProgram->raise();
  bnSecurity->setEnabled(false);
  bnDspPorgram->setEnabled(false);
  bnMcuProgram->setEnabled(true);
  btnStartProgram->setEnabled(false);
  setTabOrder(bnMcuProgram, bnSecurity);
  setTabOrder(bnSecurity, bnDspPorgram);
  setTabOrder(bnDspPorgram, btnStartProgram);
  // The three covered buttons are pressed from code only: no focus, so neither Tab nor Space
  // can press a button nobody sees. The covering button takes the focus, answers Enter as well
  // as Space, and shows its focus mark from the start (not only after a first Tab).
  for (QPushButton* covered : {bnSecurity, bnDspPorgram, bnMcuProgram}) {
    covered->setFocusPolicy(Qt::NoFocus);
  }
  btnStartProgram->setFocusPolicy(Qt::StrongFocus);
  btnStartProgram->setAutoDefault(true);
  new FocusOnEnable(btnStartProgram);
  setAttribute(Qt::WA_KeyboardFocusChange);

  pbProgress = new QProgressBar(central);
  pbProgress->setObjectName(QStringLiteral("pbProgress"));
  pbProgress->setRange(0, 100);
  pbProgress->setValue(0);
  pbProgress->setTextVisible(false);
  pbProgress->setFixedHeight(17);
  column->addWidget(pbProgress);
  setCentralWidget(central);

  sbStatus = new QStatusBar(this);
  sbStatus->setObjectName(QStringLiteral("sbStatus"));
  sbStatus->setFixedHeight(19);
  sbStatus->setSizeGripEnabled(false);  // the window has a fixed size
  sbStatus->setAutoFillBackground(true);
  sbPanel0 = new QLabel(QLatin1String(texts::kDisconnect), sbStatus);
  sbPanel0->setObjectName(QStringLiteral("sbPanel0"));
  sbPanel0->setFixedWidth(180);
  sbPanel1 = new QLabel(QStringLiteral("No Devce"), sbStatus);
  sbPanel1->setObjectName(QStringLiteral("sbPanel1"));
  sbPanel1->setMinimumWidth(50);
  sbStatus->addWidget(sbPanel0);
  sbStatus->addWidget(sbPanel1, 1);
  setStatusBar(sbStatus);

  // The main menu: two items, both hidden, no shortcuts.
  MainMenu1 = new QMenu(QStringLiteral("MainMenu1"), this);
  MainMenu1->setObjectName(QStringLiteral("MainMenu1"));
  Memory1 = MainMenu1->addAction(QStringLiteral("Memory"));
  Memory1->setObjectName(QStringLiteral("Memory1"));
  Memory1->setVisible(false);
  HidData1 = MainMenu1->addAction(QStringLiteral("HidData"));
  HidData1->setObjectName(QStringLiteral("HidData1"));
  HidData1->setVisible(false);

  setFixedSize(kClientWidth, kClientHeight);
  if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
    const QRect desk = screen->availableGeometry();
    move(desk.center().x() - kOuterWidth / 2, desk.center().y() - kOuterHeight / 2);
  }

  // Button clicks and menu items run their handlers; an exception never leaves a handler.
  connect(bnSecurity, &QPushButton::clicked, this, [this] { Guarded([this] { bnSecurityClick(); }); });
  connect(bnDspPorgram, &QPushButton::clicked, this,
          [this] { Guarded([this] { bnDspPorgramClick(); }); });
  connect(bnMcuProgram, &QPushButton::clicked, this,
          [this] { Guarded([this] { bnMcuProgramClick(); }); });
  connect(btnStartProgram, &QPushButton::clicked, this,
          [this] { Guarded([this] { btnStartProgramClick(); }); });
  connect(Memory1, &QAction::triggered, this, [this] { Guarded([this] { Memory1Click(); }); });
  connect(HidData1, &QAction::triggered, this, [this] { Guarded([this] { HidData1Click(); }); });

  // The timers, all stopped; every handler stops its own timer first.
  const auto setUpTimer = [this](QTimer& timer, const char* name, int interval, void (TfmIsp::*handler)()) {
    timer.setObjectName(QLatin1String(name));
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(interval);
    connect(&timer, &QTimer::timeout, this, [this, handler] { Guarded([this, handler] { (this->*handler)(); }); });
  };
  setUpTimer(tmUsbWait, "tmUsbWait", 100, &TfmIsp::tmUsbWaitTimer);
  setUpTimer(tmWaitDisconnect, "tmWaitDisconnect", 500, &TfmIsp::tmWaitDisconnectTimer);
  setUpTimer(tmMcuProg, "tmMcuProg", 100, &TfmIsp::tmMcuProgTimer);
  setUpTimer(tmDspProgram, "tmDspProgram", 100, &TfmIsp::tmDspProgramTimer);
  setUpTimer(tmRunStep, "tmRunStep", 100, &TfmIsp::tmRunStepTimer);
  setUpTimer(tmDspStall, "tmDspStall", 10000, &TfmIsp::tmDspStallTimer);
  setUpTimer(tmDeviceWait, "tmDeviceWait", 5000, &TfmIsp::tmDeviceWaitTimer);

  fmHidData = std::make_unique<TfmHidData>(this);
  fmHidData->installEventFilter(this);  // its showing and hiding, for HidLogListened
  fmProgData = std::make_unique<TfmProgData>(this);

  SetStatusColor(StatusColor::clBtnFace);
  FormCreate();

  // Last: the controller schedules its first scan, which reaches detection once the event loop
  // runs.
  if (setup.bus != nullptr) {
    HidCtl = std::make_unique<hid::HidController>(*setup.bus, *this, device::kVendorId);
  }
}

TfmIsp::~TfmIsp() { Shutdown(); }

void TfmIsp::Shutdown() {
  if (shutDown) {
    return;
  }
  shutDown = true;
  // Unplug events from here on only clear hidDevice.
  closing = true;
  // No observer hears of what follows (the progress bar's reset, the status texts): an observer
  // may be the owner that is destroying the window.
  blockSignals(true);
  for (QWidget* child : findChildren<QWidget*>()) {
    child->blockSignals(true);
  }
  StopAllTimers();
  // The channel and its writer thread go first, then the controller with its read threads,
  // while every control still exists.
  Disconnect();
  HidCtl.reset();
  SetHidDevice(nullptr);
}

void TfmIsp::FormCreate() {
  ShowNoDevice();
  mcuUpdating = false;
  runStep = 0;
}

void TfmIsp::FormClose() {
  // Nothing started by a timer may reach the device once the window has been closed.
  StopAllTimers();
  Disconnect();
}

void TfmIsp::closeEvent(QCloseEvent* event) {
  Guarded([this] { FormClose(); });
  event->accept();
}

void TfmIsp::Disconnect() {
  ClearReadGate();
  if (usbProc) {
    usbProc->Stop();
    usbProc.reset();
    rxEnabled = false;
  }
  ispStep = 1;
  SetStatusColor(StatusColor::clBtnFace);
  SetPanel0(QLatin1String(texts::kDisconnect));
  pbProgress->setValue(0);
}

void TfmIsp::StopAllTimers() {
  for (QTimer* timer : {&tmUsbWait, &tmWaitDisconnect, &tmMcuProg, &tmDspProgram, &tmRunStep,
                        &tmDspStall, &tmDeviceWait}) {
    timer->stop();
  }
}

void TfmIsp::SetStatusColor(StatusColor color) {
  statusColor = color;
  QPalette palette = sbStatus->palette();
  palette.setColor(QPalette::Window, color == StatusColor::clRed
                                         ? QColor(Qt::red)
                                         : QGuiApplication::palette().color(QPalette::Button));
  sbStatus->setPalette(palette);
}

void TfmIsp::SetPanel0(const QString& text) { sbPanel0->setText(text); }

void TfmIsp::SetPanel1(const QString& text) {
  const bool changed = sbPanel1->text() != text;
  sbPanel1->setText(text);
  if (changed) {
    emit panel1Changed(text);
  }
}

QString TfmIsp::Panel0() const { return sbPanel0->text(); }

QString TfmIsp::Panel1() const { return sbPanel1->text(); }

void TfmIsp::ShowMessage(MessageDialogs::Kind kind, const QString& text) {
  if (setup.dialogs != nullptr) {
    setup.dialogs->Show(kind, text);
  }
}

void TfmIsp::ShowException(const std::exception& e) {
  // An exception's text is for the developer, never for a dialog: the update under way ends with
  // the error of its step.
  qWarning("varnel-update: %s", e.what());
  const QString step = InterruptedStepError();
  if (step.isEmpty()) {
    ShowMessage(MessageDialogs::Kind::Error, QStringLiteral("Program Error !!"));
  } else {
    FailUpdate(step);
  }
}

void TfmIsp::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    ShowException(e);
  } catch (...) {
    ShowException(std::runtime_error("unknown exception"));
  }
}

bool TfmIsp::PayloadsMayBeProgrammed() {
  if (!setup.allowSyntheticPayloads && (setup.tables == nullptr || setup.tables->synthetic)) {
    ShowMessage(MessageDialogs::Kind::Error,
                QStringLiteral("This build carries test payloads and cannot program a real "
                               "device.\nBuild it with the vendor's payload files "
                               "(VARNEL_MCU_HEX and VARNEL_DSP_PROGRAM) to update a device."));
    return false;
  }
  return true;
}

void TfmIsp::SetHidDevice(hid::HidDevice* device) {
  hidDevice = device;
  writeDevice.store(device, std::memory_order_release);
}

}  // namespace varnel::app
