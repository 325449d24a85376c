// The entry of the test programs: GoogleTest reads its flags, then the program sets up what its
// tests share (at least the application object that buses, channels and windows post their
// events to: this thread is the user-interface thread) and takes it down after the last test.
#include <gtest/gtest.h>

#include "tests/common/test_program.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs nothing set up.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  const std::shared_ptr<void> program = varnel::testing::SetUpTestProgram(argc, argv);
  return RUN_ALL_TESTS();
}
