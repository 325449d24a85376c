#include "app/programs/updater_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// Whether the window can be shown: a platform chosen by hand (QT_QPA_PLATFORM, e.g. offscreen)
// is taken as it is; otherwise an X11 or Wayland display must be named.
bool WindowHasADisplay() {
  for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return true;
    }
  }
  return false;
}

}  // namespace

void OpenClosedStandardDescriptors() {
  // Descriptors 0 to 2 closed at start would be taken by the first files the program opens (Qt's
  // wake-up descriptor became descriptor 1, and progress lines went into it).
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::close(opened);  // a lower one was free after all: it is that one's turn next
      }
    }
  }
}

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
  // Without a display Qt would abort the program: say what works instead.
  if (!WindowHasADisplay()) {
    std::cerr << "varnel-update: the window needs a display (neither DISPLAY nor WAYLAND_DISPLAY "
                 "is set); 'varnel-update --update' updates a device without one (see --help)\n";
    return cli::kExitUsage;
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
