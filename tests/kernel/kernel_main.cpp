// The kernel tests' entry: the testbed comes first (before anything opens a udev monitor), then
// the test application.
#include "tests/kernel/kernel_bridge.h"

#include <gtest/gtest.h>

#include "tests/app/app_fixture.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs no testbed.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  varnel::testing::KernelTestbed::Get();
  varnel::testing::TestApp();
  const int result = RUN_ALL_TESTS();
  varnel::testing::KernelTestbed::Shutdown();
  return result;
}
