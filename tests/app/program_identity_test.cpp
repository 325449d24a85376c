// varnel-update's window as the desktop sees it: it names the desktop entry the package installs
// (a Wayland compositor finds the entry, and the entry's icon, by that name) and it has an icon
// of its own where the icon theme has none.
#include <fstream>
#include <string>

#include <QGuiApplication>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <gtest/gtest.h>

#include "app/programs/updater_program.h"
#include "app/tfm_isp.h"

namespace varnel::testing {
namespace {

TEST(ProgramIdentityTest, WindowNamesItsDesktopEntryAndHasAnIcon) {
  int argc = 1;
  char name[] = "varnel-update";
  char* argv[] = {name, nullptr};
  std::string desktopFileName;
  bool hasIcon = false;
  const int code = app::RunUpdaterProgram(argc, argv, [&](app::TfmIsp& w) {
    desktopFileName = QGuiApplication::desktopFileName().toStdString();
    hasIcon = !w.windowIcon().pixmap(32, 32).isNull();
    w.close();
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(hasIcon);
  ASSERT_FALSE(desktopFileName.empty());

  // The entry of that name is the one installed, and its icon has the same name.
  const std::string install = VARNEL_INSTALL_DIR;
  std::ifstream entry(install + "/" + desktopFileName + ".desktop");
  ASSERT_TRUE(entry.good()) << "no desktop entry app/install/" << desktopFileName << ".desktop";
  std::string line;
  std::string icon;
  while (std::getline(entry, line)) {
    if (line.rfind("Icon=", 0) == 0) icon = line.substr(5);
  }
  EXPECT_EQ(icon, desktopFileName);
  EXPECT_TRUE(std::ifstream(install + "/" + icon + ".svg").good()) << icon;
}

}  // namespace
}  // namespace varnel::testing
