// The test programs of the libraries below the window: a Qt core application.
#include <QCoreApplication>

#include "tests/common/test_program.h"

namespace varnel::testing {

std::shared_ptr<void> SetUpTestProgram(int& argc, char** argv) {
  return std::make_shared<QCoreApplication>(argc, argv);
}

}  // namespace varnel::testing
