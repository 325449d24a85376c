// Command line of varnel-update-demo.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "app/platform_noise.h"
#include "app/programs/update_follower.h"

namespace varnel::app {
class TfmIsp;
}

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

// IsPlatformNoise, the demo's filter of Qt's notes about the platform, is app::IsPlatformNoise.

// An update (or a DSP download) has started in `window`'s engine and not reached its end (its
// phase is not Idle).
bool UpdateUnderWay(const TfmIsp& window);

// The outcome of a run in a window without --action: empty when it ended well, otherwise why
// not. `firstError` is the text of the first error dialog, if one was shown; `closedDuringUpdate`
// whether the window was closed while an update was under way; `flowsEnded` how many updates
// (or DSP downloads) reached their end.
std::string ManualRunFailure(const std::optional<std::string>& firstError, bool closedDuringUpdate,
                             int flowsEnded);

// Progress at each tenth (shared with the command line).
using app::ProgressTenths;

}  // namespace varnel::app::demo
