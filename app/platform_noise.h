// Qt's notes about the platform (the offscreen platform prints some at every start) say nothing
// about an update; the demo and the command line leave them out of their output.
#pragma once

#include <string_view>

namespace varnel::app {

// True for a message that is one of those notes.
bool IsPlatformNoise(std::string_view message);

// Installs a Qt message handler that drops those notes below the critical level and passes every
// other message on to the handler it replaces (to standard error when there was none).
void LeaveOutPlatformNoise();

}  // namespace varnel::app
