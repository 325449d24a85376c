// What a test program sets up before its first test; destroying the result takes it down after
// the last. Each test program links exactly one definition: tests/common/core_application.cpp
// (a Qt core application) or its own (the window tests need a QApplication, the kernel tests
// their testbed before it).
#pragma once

#include <memory>

namespace varnel::testing {

std::shared_ptr<void> SetUpTestProgram(int& argc, char** argv);

}  // namespace varnel::testing
