// The command line's update (cli::RunUpdate) run in this process on hidapi's hidraw backend over
// the emulated kernel, with the small test payloads allowed (the devices are simulated): the
// fixture of the command line's kernel tests and of the station's.
#pragma once

#include "tests/kernel/kernel_fixture.h"
#include "tests/common/cli_run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <QObject>
#include <QTimer>

#include "app/programs/cli.h"
#include "hid/hidapi_bus.h"

namespace varnel::testing {

class CliKernelTest : public KernelFixture {
 protected:
  ~CliKernelTest() override { bus.reset(); }

  // The simulated device as the kernel suite's update tests run it: the updater repeats its
  // reply every 4 ms rather than every millisecond, less for a busy machine to drop.
  static sim::SimConfig DeviceConfig() {
    sim::SimConfig config;
    config.repeatInterval = sim::Ms{4};
    return config;
  }

  // A run of the command line's update on a new hidapi bus, its output kept line by line in
  // `lines` (each seen by `onLine` too) and as text in `out`. A test may change the setup
  // before it runs it (the station sets `parallel` and an output of its own).
  app::cli::UpdateSetup MakeSetup(bool wait, int noDeviceMs = 3000) {
    bus = std::make_unique<hid::HidapiBus>(0x0168);
    app::cli::UpdateSetup setup;
    setup.bus = bus.get();
    setup.tables = &SmallTables();
    setup.allowSyntheticPayloads = true;  // the devices are simulated
    setup.wait = wait;
    setup.out = &out;
    setup.noDeviceMs = noDeviceMs;
    setup.updateLimitMs = 120000;
    setup.transcript = transcript;
    setup.onLine = [this](const std::string& line) {
      lines.push_back(line);
      if (onLine) onLine(line);
    };
    return setup;
  }

  int RunUpdate(bool wait, int noDeviceMs = 3000) {
    return app::cli::RunUpdate(MakeSetup(wait, noDeviceMs));
  }

  // Runs `setup` until it stops; interrupted twice after `ms` (the second interrupt aborts an
  // update under way) if the test's own interrupt has not stopped it by then, and `gaveUp` says
  // so.
  int RunAtMost(const app::cli::UpdateSetup& setup, int ms) {
    return RunUpdateAtMost(setup, ms, &gaveUp);
  }
  // --update --wait, at most `ms`.
  int RunWaitAtMost(int ms) { return RunAtMost(MakeSetup(true), ms); }

  std::string Output() const { return out.str(); }
  bool HasLine(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::vector<std::string> LinesStartingWith(const std::string& prefix) const {
    return testing::LinesStartingWith(lines, prefix);
  }

  std::unique_ptr<hid::HidapiBus> bus;
  std::ostringstream out;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> onLine;
  engine::Transcript* transcript = nullptr;
  bool gaveUp = false;  // RunAtMost had to stop the run
};

}  // namespace varnel::testing
