// Checks of the fuzz entries. A failed check is a finding: by default it prints where and what
// and aborts (libFuzzer then saves the input); the replay test installs a hook that throws
// instead, so one bad input fails one test case with a readable message.
#pragma once

#include <string>

namespace varnel::fuzz {

// Called with "file:line: check failed: expression". A hook that returns ends in abort().
using FailureHook = void (*)(const std::string& message);
void SetFailureHook(FailureHook hook);

[[noreturn]] void Fail(const char* file, int line, const char* what);

}  // namespace varnel::fuzz

#define VARNEL_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::varnel::fuzz::Fail(__FILE__, __LINE__, #cond))
