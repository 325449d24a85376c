#include "app/programs/updater_program.h"

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QTimer>

#include "app/message_dialogs.h"
#include "app/programs/cli.h"
#include "app/tfm_isp.h"
#include "hid/hidapi_bus.h"
#include "images/images.h"

namespace varnel::app {

namespace {

void ShowFatal(const QString& text) {
  QMessageBox box(QMessageBox::Critical, QStringLiteral("varnel-update"), text, QMessageBox::Ok);
  box.exec();
}

}  // namespace

int RunUpdaterProgram(int& argc, char** argv, const std::function<void(TfmIsp&)>& onShown) {
  // With arguments: the command line, without a window.
  if (argc > 1) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    cli::Options options;
    std::string error;
    if (!cli::ParseArguments(args, &options, &error)) {
      std::cerr << "varnel-update: " << error << "\nTry 'varnel-update --help'.\n";
      return cli::kExitUsage;
    }
    if (options.command != cli::Command::Window) {
      return cli::RunCommand(options, argc, argv);
    }
  }
  // Qt's own event loop keeps the reply gate's precise timers on time; the GLib loop lets them
  // fire about a millisecond late, which adds up over a thousand packets.
  qputenv("QT_NO_GLIB", "1");
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("varnel-update"));
  // The desktop entry's name: a Wayland compositor shows the entry's icon and name for the window
  // by it. The window's own icon is the theme's, else the one built in.
  QGuiApplication::setDesktopFileName(QStringLiteral(VARNEL_APP_ID));
  QApplication::setWindowIcon(QIcon::fromTheme(
      QStringLiteral(VARNEL_APP_ID), QIcon(QStringLiteral(":/icons/" VARNEL_APP_ID ".png"))));
  try {
    hid::HidapiBus bus;
    QtMessageDialogs dialogs;
    TfmIspSetup setup;
    setup.bus = &bus;
    setup.tables = &images::BuiltinTables();
    setup.dialogs = &dialogs;
    // A build with the repository's test payloads must not overwrite a real device's firmware.
    setup.allowSyntheticPayloads = false;
    auto window = std::make_unique<TfmIsp>(setup);
    dialogs.SetParent(window.get());
    window->show();
    if (onShown) {
      QTimer::singleShot(0, window.get(), [&onShown, w = window.get()] { onShown(*w); });
    }
    const int code = QApplication::exec();
    window->Shutdown();
    window.reset();  // before the bus and the dialogs
    return code;
  } catch (const std::exception& e) {
    ShowFatal(QString::fromLocal8Bit(e.what()));
  } catch (...) {
    ShowFatal(QString());
  }
  return 1;
}

}  // namespace varnel::app
