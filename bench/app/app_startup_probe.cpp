// varnel-update exactly as the program runs it, printing the monotonic clock (nanoseconds) at
// the moment its window is on screen, then quitting.
#include <cstdio>
#include <ctime>

#include <QApplication>

#include "app/programs/updater_program.h"
#include "app/tfm_isp.h"

int main(int argc, char** argv) {
  return varnel::app::RunUpdaterProgram(argc, argv, [](varnel::app::TfmIsp& window) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    std::printf("shown %lld visible %d\n",
                static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec,
                window.isVisible() ? 1 : 0);
    std::fflush(stdout);
    QApplication::quit();
  });
}
