// varnel-update: the updater on the real HID bus. No command line, no settings.
#include "app/programs/updater_program.h"

int main(int argc, char** argv) { return varnel::app::RunUpdaterProgram(argc, argv); }
