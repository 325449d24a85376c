// The main window of the updater: a view of the update engine. It keeps the form's controls,
// texts, geometry and focus rules; each button forwards to an engine command, and each signal of
// the engine updates a control (the buttons follow the offered commands, the status bar the
// status colour, text and connection, the progress bar the progress). The two diagnostic windows
// follow the engine's HID log and image listing.
//
//   tfm_isp.cpp      the window, its controls and what the engine's signals do to them
//   diagnostics.cpp  the two diagnostic windows, the HID log and the image listing
#pragma once

#include <memory>

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include "app/message_dialogs.h"
#include "engine/update_engine.h"

class QAction;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QStatusBar;
class QTimer;

namespace varnel::app {

class TfmHidData;
class TfmProgData;

// What differs between the program, the demo and the tests: the engine's setup.
using TfmIspSetup = engine::EngineSetup;

class TfmIsp : public QMainWindow {
  Q_OBJECT

 public:
  using StatusColor = engine::StatusColor;
  using ConnectionState = engine::ConnectionState;

  // A window on an engine of its own built from `setup`.
  explicit TfmIsp(const TfmIspSetup& setup, QWidget* parent = nullptr);
  // A window on the given engine, built by the caller.
  explicit TfmIsp(std::unique_ptr<engine::UpdateEngine> engine, QWidget* parent = nullptr);
  // Shuts down (if not done yet).
  ~TfmIsp() override;
  // Stops the engine for good (its timers and threads joined), and no signal of the window or of
  // its controls reaches an observer any more. Idempotent.
  void Shutdown();

  // ---- the buttons and menu items ----
  void btnStartProgramClick();
  void bnMcuProgramClick();
  void bnSecurityClick();
  void bnDspPorgramClick();
  void Memory1Click();
  void HidData1Click();
  void FormClose();

  // ---- what the status bar shows ----
  StatusColor StatusBarColor() const { return statusColor; }
  QString Panel0() const;
  QString Panel1() const;

  // The engine the window shows. Created with the window, destroyed with it.
  std::unique_ptr<engine::UpdateEngine> engine;

 signals:
  // For the demo's transcript and for tests; emitted on the user-interface thread.
  void panel1Changed(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 public:
  // ---- controls (public, like a form's published fields, so tests can look at them) ----
  QLabel* lbHidShow = nullptr;
  QPushButton* bnSecurity = nullptr;
  QPushButton* bnDspPorgram = nullptr;
  QPushButton* bnMcuProgram = nullptr;
  QPushButton* btnStartProgram = nullptr;
  QProgressBar* pbProgress = nullptr;
  QStatusBar* sbStatus = nullptr;
  QLabel* sbPanel0 = nullptr;
  QLabel* sbPanel1 = nullptr;
  QMenu* MainMenu1 = nullptr;
  QAction* Memory1 = nullptr;
  QAction* HidData1 = nullptr;

  std::unique_ptr<TfmHidData> fmHidData;
  std::unique_ptr<TfmProgData> fmProgData;

 private:
  void BuildForm();
  // Connects the controls to the engine and shows its present state.
  void FollowEngine();
  void ShowStatusColor(StatusColor color);
  void SetPanel1(const QString& text);
  void ShowOffers(const engine::Offers& offers);

  // ---- the HID log (diagnostics.cpp) ----
  // Lines come while the log window is shown (the window listens to the engine's lines only
  // then), and are added to its list together shortly after (one list update per batch).
  void AppendHidLog(const QString& line);
  void FlushHidLog();
  void ListenToHidLog(bool listen);
  QStringList pendingHidLog;
  QTimer* hidLogFlush = nullptr;
  QMetaObject::Connection hidLogConnection;

  // ---- the image listing (diagnostics.cpp) ----
  // The last listing goes into the Program Data window when that window is shown (or at once
  // while it is): its text edit lays out some 250 KB per listing, two listings an update, for a
  // window that is hidden unless a developer opens it.
  void ShowListing(const QString& listing);
  void ApplyListing();
  QString pendingListing;
  bool listingPending = false;

  StatusColor statusColor = StatusColor::clBtnFace;
  bool shutDown = false;
};

}  // namespace varnel::app
