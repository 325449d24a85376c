// The command line of varnel-update: --version, --list, --update [--wait [--parallel]], --help.
// Started with no argument the program opens its window instead (updater_program.cpp).
//
// --update runs the update engine's one-button update, the window's own, on a QCoreApplication
// with no window and no display platform: a console implementation of the message dialogs
// prints every message, the update is started once a device is held, its progress is shown at
// each tenth, and the outcome becomes the exit status. --port restricts every command to the
// units on the given USB ports; --update --wait --parallel updates every unit that appears at
// once, one engine per unit (station.h). What is shown goes through an Output (cli_output.h):
// text lines, a live view on a terminal, or JSON lines.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "app/programs/cli_output.h"
#include "images/images.h"

namespace varnel::hid {
class HidBus;
}

namespace varnel::engine {
class Transcript;
}

namespace varnel::app::cli {

// The exit statuses of the command line. --update --wait ends with kExitOk, kExitFailed or
// kExitRefused: a unit that cannot be opened or is in use is that unit's result line, and the
// run goes on.
enum ExitStatus : int {
  kExitOk = 0,           // the update (every update with --wait) ended with " Program OK !! "
  kExitFailed = 1,       // an update failed: a step (its error message was printed), the
                         // built-in firmware image, or it was aborted; a Varnel device is
                         // attached but cannot be opened for another reason than 4 and 6;
                         // --update interrupted before it updated a device; with --wait, any
                         // unit failed
  kExitUsage = 2,        // bad arguments
  kExitNoDevice = 3,     // no Varnel device attached
  kExitPermission = 4,   // a Varnel device is attached but its node may not be opened
  kExitRefused = 5,      // the built-in payloads may not be programmed (synthetic test payloads)
  kExitInUse = 6,        // the Varnel device found is in use by another program
};

enum class Command { Window, Help, Version, List, Update };

struct Options {
  Command command = Command::Window;
  bool wait = false;      // --update --wait
  bool parallel = false;  // --update --wait --parallel
  bool json = false;      // --update --json
  std::vector<std::string> ports;  // --port PORT, each once, in the order given (empty: all)
  std::string logPath;  // --update --log FILE: where the transcript goes (empty: none)
  std::string logDir;   // --update --log-dir DIR: a transcript per unit there (empty: none)
};

// Parses argv[1..]. No argument: Command::Window. False with *error set on anything else than
// the options of HelpText (status kExitUsage).
bool ParseArguments(const std::vector<std::string>& args, Options* options, std::string* error);

std::string HelpText();

// The tool's version and the identity of the built-in payloads: the SHA-256 (first 12 digits) of
// the MCU bytes the updater is sent and of the DSP words (each most significant byte first), and
// "synthetic test payloads" when they are.
std::string VersionText(const images::ImageTables& tables);

// Prints the Varnel devices on `bus` (run mode 0x0821, updater 0x0904) on `ports` (empty: on
// every port), one line each: path, USB port (as --port takes it), identity, vendor:product.
// Returns kExitOk, or kExitNoDevice (with a note on `err`) when none.
int RunList(hid::HidBus& bus, std::ostream& out, std::ostream& err,
            const std::vector<std::string>& ports = {});

// The version and the payloads' hashes, as --version and the JSON results give them.
RunIdentity IdentityOf(const images::ImageTables& tables);

struct UpdateSetup {
  hid::HidBus* bus = nullptr;
  const images::ImageTables* tables = nullptr;
  // Always false in the program; tests of the command line on simulated devices set it.
  bool allowSyntheticPayloads = false;
  bool wait = false;               // --wait: one device after the other until interrupted
  bool parallel = false;           // --wait --parallel: every unit at once
  std::vector<std::string> ports;  // only the units on these USB ports (empty: every port)
  // Where progress, messages and results go: `output` when set, else text lines on `out`
  // (with --parallel, each unit's lines start with its port).
  Output* output = nullptr;
  std::ostream* out = nullptr;
  RunIdentity identity;            // the version and payload hashes of the results
  // --log-dir: a transcript per unit in this folder (named by port and start time); empty:
  // none. Not together with `transcript`.
  std::string logDir;
  engine::Transcript* transcript = nullptr;  // --log: the reports and every line of `out`, timed
  int noDeviceMs = 3000;           // --update: how long a device is looked for
  int updateLimitMs = 600000;      // the longest one update may take before it is aborted
  // Seen after every line written to `out` (tests).
  std::function<void(const std::string&)> onLine;
};

// Runs --update (or --update --wait) on the running QCoreApplication, which must exist; SIGINT,
// SIGTERM and SIGHUP are caught while it runs (the first lets the update under way finish, a
// second aborts it). Returns an ExitStatus.
int RunUpdate(const UpdateSetup& setup);

// The program's command line: builds what the command needs (no QApplication for --help,
// --version and bad arguments; a QCoreApplication for --list and --update). `options.command` must not
// be Command::Window.
int RunCommand(const Options& options, int& argc, char** argv);

}  // namespace varnel::app::cli
