// The entry of the test programs: GoogleTest reads its flags, then the program sets up what its
// tests share (at least the application object that buses, channels and windows post their
// events to: this thread is the user-interface thread) and takes it down after the last test.
// A phase transition the engine refuses (a programming error it reports as it refuses it) fails
// the test that made it.
#include <QString>
#include <QtGlobal>
#include <gtest/gtest.h>

#include "tests/common/test_program.h"

namespace {

QtMessageHandler g_previous = nullptr;

void FailOnRefusedTransition(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
  if (type == QtCriticalMsg && message.contains(QLatin1String("phase transition"))) {
    ADD_FAILURE() << message.toStdString();
  }
  if (g_previous != nullptr) {
    g_previous(type, context, message);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing the tests needs nothing set up.
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  g_previous = qInstallMessageHandler(FailOnRefusedTransition);
  const std::shared_ptr<void> program = varnel::testing::SetUpTestProgram(argc, argv);
  return RUN_ALL_TESTS();
}
