// The main of the test programs that need Qt: one Qt application object for
// the whole program, made before the tests run, on the main thread. Without
// a platform chosen in the environment the tests run offscreen.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static int Argc = 1;
  static char Name[] = "threadtoolkit-tests";
  static char* Argv[] = {Name, nullptr};
  QApplication App(Argc, Argv);
  return RUN_ALL_TESTS();
}
