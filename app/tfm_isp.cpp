// The main window: its controls and their initial state, what the engine's signals do to them,
// the buttons' commands, close and destruction.
// Its captions, texts and object names are kept verbatim, misspellings included.
#include "app/tfm_isp.h"

#include <utility>

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QFont>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStringList>
#include <QVBoxLayout>

#include "app/diag_windows.h"
#include "engine/texts.h"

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

TfmIsp::TfmIsp(const TfmIspSetup& setup, QWidget* parent)
    : TfmIsp(std::make_unique<engine::UpdateEngine>(setup), parent) {}

TfmIsp::TfmIsp(std::unique_ptr<engine::UpdateEngine> engineIn, QWidget* parent)
    : QMainWindow(parent), engine(std::move(engineIn)) {
  BuildForm();
  FollowEngine();
}

void TfmIsp::BuildForm() {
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
  sbPanel0 = new QLabel(QLatin1String(engine::texts::kDisconnect), sbStatus);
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

  fmHidData = std::make_unique<TfmHidData>(this);
  fmHidData->installEventFilter(this);  // its showing and hiding: the log is listened to then
  fmProgData = std::make_unique<TfmProgData>(this);
  fmProgData->installEventFilter(this);  // its showing: the listing is laid out then
}

void TfmIsp::FollowEngine() {
  engine::UpdateEngine* e = engine.get();
  // Buttons and menu items give their commands; an exception never leaves an engine command.
  connect(bnSecurity, &QPushButton::clicked, this, [this] { bnSecurityClick(); });
  connect(bnDspPorgram, &QPushButton::clicked, this, [this] { bnDspPorgramClick(); });
  connect(bnMcuProgram, &QPushButton::clicked, this, [this] { bnMcuProgramClick(); });
  connect(btnStartProgram, &QPushButton::clicked, this, [this] { btnStartProgramClick(); });
  connect(Memory1, &QAction::triggered, this, [this] { Memory1Click(); });
  connect(HidData1, &QAction::triggered, this, [this] { HidData1Click(); });

  // The engine's state, as it changes, into the controls.
  connect(e, &engine::UpdateEngine::offersChanged, this,
          [this](const engine::Offers& offers) { ShowOffers(offers); });
  connect(e, &engine::UpdateEngine::statusColorChanged, this,
          [this](StatusColor color) { ShowStatusColor(color); });
  connect(e, &engine::UpdateEngine::statusTextChanged, sbPanel0, &QLabel::setText);
  connect(e, &engine::UpdateEngine::connectionChanged, this,
          [this](ConnectionState state) { SetPanel1(engine::ConnectionText(state)); });
  connect(e, &engine::UpdateEngine::progressRangeChanged, pbProgress, &QProgressBar::setRange);
  connect(e, &engine::UpdateEngine::progressValueChanged, pbProgress, &QProgressBar::setValue);
  connect(e, &engine::UpdateEngine::imageListed, this,
          [this](const QString& listing) { ShowListing(listing); });

  // What the engine shows already.
  ShowOffers(e->CurrentOffers());
  ShowStatusColor(e->StatusBarColor());
  sbPanel0->setText(e->StatusText());
  SetPanel1(engine::ConnectionText(e->Connection()));
  pbProgress->setRange(e->Progress().Minimum(), e->Progress().Maximum());
  pbProgress->setValue(e->Progress().Value());
}

TfmIsp::~TfmIsp() { Shutdown(); }

void TfmIsp::Shutdown() {
  if (shutDown) {
    return;
  }
  shutDown = true;
  // No observer hears of what follows (the progress bar's reset, the status texts): an observer
  // may be the owner that is destroying the window.
  blockSignals(true);
  for (QWidget* child : findChildren<QWidget*>()) {
    child->blockSignals(true);
  }
  // The engine's channel, its writer thread and the controller's read threads go, while every
  // control still exists.
  if (engine) {
    engine->Shutdown();
  }
}

void TfmIsp::btnStartProgramClick() { engine->StartUpdate(); }

void TfmIsp::bnMcuProgramClick() { engine->ProgramMcu(); }

void TfmIsp::bnSecurityClick() { engine->ExchangeParameters(); }

void TfmIsp::bnDspPorgramClick() { engine->DownloadDsp(); }

void TfmIsp::FormClose() { engine->Close(); }

void TfmIsp::closeEvent(QCloseEvent* event) {
  FormClose();
  event->accept();
}

void TfmIsp::ShowOffers(const engine::Offers& offers) {
  btnStartProgram->setEnabled(offers.start);
  bnMcuProgram->setEnabled(offers.mcu);
  bnSecurity->setEnabled(offers.security);
  bnDspPorgram->setEnabled(offers.dsp);
}

void TfmIsp::ShowStatusColor(StatusColor color) {
  statusColor = color;
  QPalette palette = sbStatus->palette();
  palette.setColor(QPalette::Window, color == StatusColor::clRed
                                         ? QColor(Qt::red)
                                         : QGuiApplication::palette().color(QPalette::Button));
  sbStatus->setPalette(palette);
}

void TfmIsp::SetPanel1(const QString& text) {
  const bool changed = sbPanel1->text() != text;
  sbPanel1->setText(text);
  if (changed) {
    emit panel1Changed(text);
  }
}

QString TfmIsp::Panel0() const { return sbPanel0->text(); }

QString TfmIsp::Panel1() const { return sbPanel1->text(); }

}  // namespace varnel::app
