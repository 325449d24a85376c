// varnel-update: the updater on the real HID bus. Without arguments its window; with them, the
// command line (--help).
#include "app/programs/updater_program.h"

int main(int argc, char** argv) {
  varnel::app::OpenClosedStandardDescriptors();
  return varnel::app::RunUpdaterProgram(argc, argv);
}
