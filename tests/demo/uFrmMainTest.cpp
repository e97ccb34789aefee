#include <gtest/gtest.h>

#include <QEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "QtTestSync.h"
#include "TestSync.h"
#include "rtl/Classes.h"
#include "uFrmMain.h"
#include "ui/Forms.h"

namespace demo {
// White-box view of the form's threads, for the tests only.
struct TFrmMainInspector {
  static std::int32_t Num(const TFrmMain& AForm, int AWorker) { return AForm.FWorkThreads[AWorker]->Num; }
  static std::int32_t Sum(const TFrmMain& AForm, int AWorker) { return AForm.FWorkThreads[AWorker]->Sum; }
  static std::int32_t CurNumIndex(const TFrmMain& AForm) { return AForm.FCurNumIndex; }
};
}  // namespace demo

namespace {

using demo::TFrmMain;
using demo::TFrmMainInspector;
using testsupport::ElapsedMs;
using testsupport::QtWaitFor;

constexpr int kWorkers = 5;

std::vector<std::string> Lines(const QPlainTextEdit& AMemo) {
  std::vector<std::string> Result;
  for (QTextBlock Block = AMemo.document()->firstBlock(); Block.isValid(); Block = Block.next())
    Result.push_back(Block.text().toStdString());
  return Result;
}

std::string SumLine(int N) {
  return "Sum:" + std::to_string(N * (N + 1) / 2);
}

// The ten lines of one run, n = 100 to 109, sorted.
std::vector<std::string> OneRunSums() {
  std::vector<std::string> Result;
  for (int N = 100; N <= 109; ++N) Result.push_back(SumLine(N));
  std::sort(Result.begin(), Result.end());
  return Result;
}

// Records how many lines memMsg holds each time the button is enabled again.
class TEnabledRecorder : public QObject {
 public:
  TEnabledRecorder(QPushButton* AButton, QPlainTextEdit* AMemo) : FButton(AButton), FMemo(AMemo) {
    AButton->installEventFilter(this);
  }
  std::vector<int> LinesWhenEnabled;

 protected:
  bool eventFilter(QObject* AWatched, QEvent* AEvent) override {
    if (AWatched == FButton && AEvent->type() == QEvent::EnabledChange && FButton->isEnabled())
      LinesWhenEnabled.push_back(FMemo->blockCount());
    return false;
  }

 private:
  QPushButton* FButton;
  QPlainTextEdit* FMemo;
};

// Keeps what memMsg showed once FormDestroy had stopped every thread.
class TFrmMainProbe : public TFrmMain {
 public:
  std::vector<std::string>* LinesAfterDestroy = nullptr;
  void FormDestroy() override {
    TFrmMain::FormDestroy();
    if (LinesAfterDestroy) *LinesAfterDestroy = Lines(*memMsg);
  }
};

class FrmMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui::Application.Initialize();
    Form = ui::MakeForm<TFrmMainProbe>();
    Form->show();
  }
  void TearDown() override {
    Form.reset();
    ui::Application.Finalize();
  }
  void Click(QPushButton* AButton) { QTest::mouseClick(AButton, Qt::LeftButton); }

  ui::TFormPtr<TFrmMainProbe> Form;
};

TEST_F(FrmMainTest, WindowAndButtonsAsDescribed) {
  EXPECT_EQ(Form->windowTitle(), "FrmMain");
  EXPECT_EQ(Form->objectName(), "FrmMain");
  EXPECT_EQ(Form->size(), QSize(350, 325));
  EXPECT_EQ(Form->memMsg->geometry(), QRect(8, 128, 334, 193));
  struct TButtonCase {
    QPushButton* Button = nullptr;
    const char* Name = nullptr;
    QRect Geometry;
    const char* Caption = nullptr;
  };
  for (const auto& Case : {TButtonCase{Form->btnStartThread, "btnStartThread", QRect(216, 24, 75, 25), "StartThread"},
                           TButtonCase{Form->btnStopThread, "btnStopThread", QRect(216, 72, 75, 25), "StopThread"}}) {
    EXPECT_EQ(Case.Button->objectName(), Case.Name);
    EXPECT_EQ(Case.Button->geometry(), Case.Geometry) << Case.Name;
    EXPECT_EQ(Case.Button->text(), Case.Caption);
    EXPECT_TRUE(Case.Button->isEnabled()) << Case.Name;
  }
  // Tab order: memMsg, btnStartThread, btnStopThread.
  Form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  Form->memMsg->setFocus();
  QTest::keyClick(Form->memMsg, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), Form->btnStartThread);
  QTest::keyClick(Form->btnStartThread, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), Form->btnStopThread);
}

TEST_F(FrmMainTest, BeforeTheFirstClickOnlyTheInitialLineAndNoThreadWorks) {
  EXPECT_TRUE(QtWaitFor([] { return !rtl::TThread::CheckSynchronize(); }));  // nothing waits to be shown
  EXPECT_EQ(Lines(*Form->memMsg), std::vector<std::string>{"memMsg"});
  EXPECT_EQ(TFrmMainInspector::CurNumIndex(*Form), 0);  // nobody has asked for a number
  for (int W = 0; W < kWorkers; ++W) {
    EXPECT_EQ(TFrmMainInspector::Num(*Form, W), 0) << "worker " << W;
    EXPECT_EQ(TFrmMainInspector::Sum(*Form, W), 0) << "worker " << W;
  }
}

// The names of this process's threads that the form names, as the system
// shows them (what top -H, gdb and perf show).
std::multiset<std::string> DemoThreadNames() {
  std::multiset<std::string> Names;
  for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream File(Task.path() / "comm");
    std::string Name;
    std::getline(File, Name);
    if (Name.starts_with("demo ")) Names.insert(Name);
  }
  return Names;
}

TEST_F(FrmMainTest, TheDataThreadAndTheFiveWorkersCarryTheirNames) {
  const std::multiset<std::string> Expected = {"demo data",     "demo worker 1", "demo worker 2",
                                               "demo worker 3", "demo worker 4", "demo worker 5"};
  // An earlier form's joined threads may linger a moment in /proc.
  EXPECT_TRUE(testsupport::YieldUntil([&] { return DemoThreadNames() == Expected; }))
      << DemoThreadNames().size() << " named threads";
}

TEST_F(FrmMainTest, EachClickShowsTheTenSumsOnceBeforeTheButtonComesBack) {
  TEnabledRecorder Recorder(Form->btnStartThread, Form->memMsg);
  // StopThread does nothing, before a run or during one.
  Click(Form->btnStopThread);
  EXPECT_EQ(Lines(*Form->memMsg), std::vector<std::string>{"memMsg"});

  for (int Run = 1; Run <= 2; ++Run) {
    SCOPED_TRACE("run " + std::to_string(Run));
    Click(Form->btnStartThread);
    EXPECT_FALSE(Form->btnStartThread->isEnabled());
    Click(Form->btnStopThread);
    ASSERT_TRUE(QtWaitFor([&] { return Form->btnStartThread->isEnabled(); }));

    const auto Shown = Lines(*Form->memMsg);
    ASSERT_EQ(Shown.size(), 1u + 10u * Run);
    EXPECT_EQ(Shown.front(), "memMsg");
    std::vector<std::string> ThisRun(Shown.end() - 10, Shown.end());
    std::sort(ThisRun.begin(), ThisRun.end());
    EXPECT_EQ(ThisRun, OneRunSums());  // n = 100..109, each once; never 110..119
    // The tenth sum was shown before the button was enabled.
    EXPECT_EQ(Recorder.LinesWhenEnabled.back(), static_cast<int>(Shown.size()));
  }
  EXPECT_EQ(Recorder.LinesWhenEnabled, (std::vector<int>{11, 21}));
}

TEST_F(FrmMainTest, ClosingWhileTheWorkersCountWaitsForEachWorkersCount) {
  std::vector<std::string> Shown;
  Form->LinesAfterDestroy = &Shown;
  const auto Clicked = std::chrono::steady_clock::now();
  Click(Form->btnStartThread);
  // Each worker has its first number (100..104) and counts it.
  ASSERT_TRUE(testsupport::YieldUntil([&] {
    for (int W = 0; W < kWorkers; ++W)
      if (TFrmMainInspector::Num(*Form, W) == 0) return false;
    return true;
  }));
  std::vector<int> Counting;
  for (int W = 0; W < kWorkers; ++W) Counting.push_back(TFrmMainInspector::Num(*Form, W));
  EXPECT_EQ(std::set<int>(Counting.begin(), Counting.end()), (std::set<int>{100, 101, 102, 103, 104}));

  Form.reset();  // FormDestroy: stop and join the workers one by one
  // A count of 100 takes at least 100 pauses of 5 ms from the click on.
  EXPECT_GE(ElapsedMs(Clicked), 500);
  // Each worker finished the count it was running when it was stopped. The
  // line of each but the last was shown during a later join; the last
  // worker's may still have been waiting in the queue when its join
  // returned.
  for (int W = 0; W < kWorkers - 1; ++W)
    EXPECT_EQ(std::count(Shown.begin(), Shown.end(), SumLine(Counting[W])), 1) << "worker " << W;
  // What was still waiting now runs after the form is gone, and must not
  // touch it (the address sanitizer build catches it if it does).
  rtl::TThread::CheckSynchronize();
}

TEST(FrmMainStartUpTest, ClosingBeforeTheFirstClickEndsAtOnce) {
  ui::Application.Initialize();
  auto* Form = ui::Application.CreateForm<TFrmMain>();
  std::chrono::steady_clock::time_point Closed;
  QTimer::singleShot(0, Form, [&] {
    EXPECT_TRUE(Form->isVisible());
    Closed = std::chrono::steady_clock::now();
    Form->close();
  });
  EXPECT_EQ(ui::Application.Run(), 0);
  // Six idle threads, each woken by its terminate request: no job, no
  // 100 ms wait; the bound leaves ample slack for a loaded machine.
  EXPECT_LT(ElapsedMs(Closed), 2000);
}

}  // namespace
