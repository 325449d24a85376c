// Running the command line's update (cli::RunUpdate) in a test: with a limit after which the
// test gives up on it, and the lines it printed looked through.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include "app/programs/cli.h"

namespace varnel::testing {

// RunUpdate(setup); if it has not stopped after `giveUpMs` (0: no limit), it is interrupted
// twice (the second interrupt aborts an update under way) and *gaveUp is set.
inline int RunUpdateAtMost(const app::cli::UpdateSetup& setup, int giveUpMs, bool* gaveUp) {
  QTimer giveUp;
  giveUp.setSingleShot(true);
  QObject::connect(&giveUp, &QTimer::timeout, [gaveUp] {
    *gaveUp = true;
    ::kill(::getpid(), SIGINT);
    ::kill(::getpid(), SIGINT);
  });
  if (giveUpMs > 0) giveUp.start(giveUpMs);
  const int code = app::cli::RunUpdate(setup);
  giveUp.stop();
  return code;
}

// The lines that begin with `prefix`, in order.
inline std::vector<std::string> LinesStartingWith(const std::vector<std::string>& lines,
                                                  const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

}  // namespace varnel::testing
