// The kernel tests' program: the testbed comes first (before anything opens a udev monitor),
// then the test application; the testbed goes after the last test.
#include "tests/app/app_fixture.h"
#include "tests/common/test_program.h"
#include "tests/kernel/kernel_bridge.h"

namespace varnel::testing {

std::shared_ptr<void> SetUpTestProgram(int&, char**) {
  KernelTestbed::Get();
  TestApp();
  return std::shared_ptr<void>(nullptr, [](void*) { KernelTestbed::Shutdown(); });
}

}  // namespace varnel::testing
