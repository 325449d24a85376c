// Another program on the emulated kernel: the command line's --update (with --wait, --port and
// --log as given) on the real HID backend, with the small test payloads allowed, as a process of
// its own beside a test's. Run by the kernel tests under the same umockdev preload and testbed.
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "app/programs/cli.h"
#include "engine/transcript.h"
#include "hid/hidapi_bus.h"
#include "tests/common/update_fixtures.h"

int main(int argc, char** argv) {
  namespace cli = varnel::app::cli;
  qputenv("QT_NO_GLIB", "1");
  QCoreApplication application(argc, argv);
  const std::vector<std::string> args(argv + 1, argv + argc);
  cli::Options options;
  std::string error;
  if (!cli::ParseArguments(args, &options, &error) || options.command != cli::Command::Update) {
    std::cerr << "second program: " << (error.empty() ? "--update only" : error) << "\n";
    return cli::kExitUsage;
  }
  varnel::engine::FileTranscript transcript;
  if (!options.logPath.empty() && !transcript.Open(options.logPath, "second program", &error)) {
    std::cerr << "second program: " << error << "\n";
    return cli::kExitUsage;
  }
  varnel::hid::HidapiBus bus;
  cli::UpdateSetup setup;
  setup.bus = &bus;
  setup.tables = &varnel::testing::SmallTables();
  setup.allowSyntheticPayloads = true;  // the units are simulated
  setup.wait = options.wait;
  setup.parallel = options.parallel;
  setup.ports = options.ports;
  setup.out = &std::cout;
  if (!options.logPath.empty()) setup.transcript = &transcript;
  return cli::RunUpdate(setup);
}
