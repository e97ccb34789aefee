// The main of the test programs that need Qt: one Qt application object for
// the whole program, made before the tests run, on the main thread. Without
// a platform chosen in the environment the tests run offscreen.
//
// Without XDG_RUNTIME_DIR (a root shell, a CI job: no login session made
// one) Qt warns on every start and falls back to a directory of its own;
// the tests get a private one instead, removed when they end.
#include <gtest/gtest.h>

#include <QApplication>
#include <QByteArray>
#include <cstdlib>  // mkdtemp (POSIX)
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  std::string RuntimeDir;
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
    std::string Template = (std::filesystem::temp_directory_path() / "threadtoolkit-tests-XXXXXX").string();
    if (::mkdtemp(Template.data()) != nullptr) {  // mode 0700, as Qt wants it
      RuntimeDir = Template;
      qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(RuntimeDir));
    }
  }
  int Result = 0;
  {
    static int Argc = 1;
    static char Name[] = "threadtoolkit-tests";
    static char* Argv[] = {Name, nullptr};
    QApplication App(Argc, Argv);
    Result = RUN_ALL_TESTS();
  }
  if (!RuntimeDir.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(RuntimeDir, Ignored);
  }
  return Result;
}
