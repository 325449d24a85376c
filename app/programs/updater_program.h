// The varnel-update program as a function, so the start-up measurement runs exactly what the
// program runs.
#pragma once

#include <functional>

namespace varnel::app {

class TfmIsp;

// Opens /dev/null on each of the standard descriptors 0, 1 and 2 that is closed, so that no file
// the program opens later takes its place. First thing in main.
void OpenClosedStandardDescriptors();

// With arguments, runs the command line (cli.h) and returns its exit status; no window.
// Without, builds the application on the real HID bus with the built-in payloads and the real
// message dialogs (or, without a display, says so and returns 2), shows the main window and runs
// the event loop until the window closes. `onShown`, when given, runs once the window is on
// screen (from the event loop). Returns the exit code.
int RunUpdaterProgram(int& argc, char** argv, const std::function<void(TfmIsp&)>& onShown = {});

}  // namespace varnel::app
