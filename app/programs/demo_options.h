// Command line of varnel-update-demo.
#pragma once

#include <string>
#include <vector>

namespace varnel::app::demo {

enum class Action { Start, Mcu, Security, Dsp };

struct Options {
  bool headless = false;
  bool actionGiven = false;      // --action was on the command line
  Action action = Action::Start;
  bool updateMode = false;
  std::vector<std::string> faults;  // NAME or NAME:ARG, in order
  bool zeroLatency = false;
  int repeat = 1;
  int timeoutSeconds = 180;         // per update
  bool hidLog = false;
  bool diagnostics = false;
  bool help = false;
  std::string screenshot;  // --screenshot=FILE: save the main window as PNG once the device is in
};

// Parses argv[1..]. False with *error set on an unknown option or a bad value.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

const char* ActionName(Action action);

// The text of --help (fault list included).
std::string HelpText();

}  // namespace varnel::app::demo
