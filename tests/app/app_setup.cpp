// The window tests' program: the offscreen application object, made before the first test.
#include "tests/app/app_fixture.h"
#include "tests/common/test_program.h"

namespace varnel::testing {

std::shared_ptr<void> SetUpTestProgram(int&, char**) {
  TestApp();
  return nullptr;
}

}  // namespace varnel::testing
