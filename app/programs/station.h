// --update --wait --parallel: a station that updates every unit on the allowed USB ports at
// once. A unit that appears on a port gets an engine of its own, bound to that port from the
// moment it is taken to its outcome (the engine sees no other port, and locks its port across
// the unit's resets); the port takes the next unit once the last one has been unplugged. Each
// unit has its own deadlines, outcome and result line. The first interrupt takes no new unit
// and lets the updates under way finish; a second one aborts them.
#pragma once

#include "app/programs/cli.h"
#include "app/programs/cli_output.h"

namespace varnel::app::cli {

// Runs the station on the running QCoreApplication until it is interrupted (or the build's
// payloads are refused). Returns kExitOk when every unit ended ok, kExitFailed when any did
// not, kExitRefused for refused payloads.
int RunStation(const UpdateSetup& setup, Output& output);

}  // namespace varnel::app::cli
