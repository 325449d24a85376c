/*
 * Keeps one process-wide hook that sees a failure's message before it is printed.
 */
#include "fuzz/entries/check.h"

#include <cstdio>
#include <cstdlib>

namespace varnel::fuzz {

namespace {
FailureHook hook = nullptr;
}  // namespace

void SetFailureHook(FailureHook newHook) { hook = newHook; }

void Fail(const char* file, int line, const char* what) {
  const std::string message =
      std::string(file) + ":" + std::to_string(line) + ": check failed: " + what;
  // A throwing hook leaves Fail here, skipping the print and the abort.
  if (hook != nullptr) hook(message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace varnel::fuzz
