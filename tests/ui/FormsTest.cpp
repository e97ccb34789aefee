/*
 * Exercises the Qt side of the user interface layer: how requests sent from other threads reach
 * the main thread's event loop, and when a form's events fire relative to its construction,
 * closing and freeing. The forms and requests write text entries into logs, and each order test
 * compares a log with the exact expected sequence. Tests on the application fixture run between
 * its Initialize and Finalize, while the form tests make a form directly and need no running loop.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "QtTestSync.h"
#include "TestSync.h"
#include "rtl/Classes.h"
#include "ui/Forms.h"

namespace {

using testsupport::QtWaitFor;
using testsupport::TLog;

class ApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override { ui::Application.Initialize(); }
  void TearDown() override { ui::Application.Finalize(); }
};

TEST_F(ApplicationTest, EventLoopIsWokenForEachRequestAndRunsThemInOneOrder) {
  // Nothing but the requests can wake this loop: without the wake-up the
  // guard timer would end it with 1.
  QEventLoop Loop;
  // Loop is also the timer's context object, so a guard still pending when the test ends is
  // dropped with it and never calls exit on a dead loop.
  QTimer::singleShot(testsupport::kQtWaitMs, &Loop, [&] { Loop.exit(1); });
  TLog Log;
  // Two threads write the log, yet only one order is possible: Synchronize holds the sender until
  // the main thread has run its request, and "queued 2" is sent only after "sender released" was
  // logged.
  std::thread Sender([&] {
    rtl::TThread::Queue(nullptr, [&] { Log.Add("queued 1"); });
    rtl::TThread::Synchronize(nullptr, [&] { Log.Add("synchronised"); });
    Log.Add("sender released");
    rtl::TThread::Queue(nullptr, [&] {
      Log.Add("queued 2");
      // Runs on the main thread from within exec(), so the exit cannot come before the loop has
      // started and be lost.
      Loop.exit(0);
    });
  });
  EXPECT_EQ(Loop.exec(), 0);
  Sender.join();
  EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"queued 1", "synchronised", "sender released", "queued 2"}));
}

TEST_F(ApplicationTest, ExceptionOfAQueuedRequestIsShownInAMessageBox) {
  std::thread Sender([] { rtl::TThread::Queue(nullptr, [] { throw rtl::Exception("request failed"); }); });
  // Joining before any event is served works only because Queue does not wait for its request; a
  // Synchronize here would deadlock.
  Sender.join();
  // A QPointer clears itself when its object dies, so it serves both to record the box found and
  // to detect its deletion below.
  QPointer<QMessageBox> Shown;
  ASSERT_TRUE(QtWaitFor([&] {
    for (QWidget* Window : QApplication::topLevelWidgets())
      if (auto* Box = qobject_cast<QMessageBox*>(Window); Box && Box->isVisible()) Shown = Box;
    return !Shown.isNull();
  }));
  EXPECT_EQ(Shown->text(), "request failed");
  Shown->close();  // deletes itself on close
  EXPECT_TRUE(QtWaitFor([&] { return Shown.isNull(); }));
}

// A form that logs its life. A child control is made by the constructor, as
// a form description would.
class TProbeForm : public ui::TForm {
 public:
  explicit TProbeForm(TLog* ALog, std::string ATag = "", bool AFailCreate = false)
      : FLog(ALog), FTag(std::move(ATag)), FFailCreate(AFailCreate) {
    // The label belongs to the form and dies in the QWidget destructor, after the form's own
    // destructor body; the QPointer would show an earlier loss as "missing".
    Child = new QLabel(this);
    Add("constructed");
  }
  QPointer<QLabel> Child;

 protected:
  // Being protected, it keeps tests from deleting a form directly or placing one on the stack.
  ~TProbeForm() override { Add("destructor"); }
  void FormCreate() override {
    Add(std::string("FormCreate, child ") + (Child ? "exists" : "missing"));
    if (FFailCreate) throw rtl::Exception("cannot create");
  }
  void FormDestroy() override {
    // The loop level is 0 outside any event loop and 1 inside a single exec(), so the entry shows
    // whether the form was freed while a loop was running.
    Add(std::string("FormDestroy, ") + (isVisible() ? "visible" : "hidden") + ", child " +
        (Child ? "exists" : "missing") + ", loop level " + std::to_string(QThread::currentThread()->loopLevel()));
  }

 private:
  void Add(const std::string& AEntry) { FLog->Add(FTag + AEntry); }
  TLog* FLog;
  std::string FTag;
  bool FFailCreate;
};

TEST(FormTest, CreationEventFollowsTheWholeConstructionAndDestructionEventPrecedesItsUndoing) {
  TLog Log;
  auto Form = ui::MakeForm<TProbeForm>(&Log);
  // Shown first, so that "hidden" in the expected entry proves that the form was hidden before
  // FormDestroy ran.
  Form->show();
  Form.reset();
  EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"constructed", "FormCreate, child exists",
                                                     "FormDestroy, hidden, child exists, loop level 0", "destructor"}));
}

TEST(FormTest, FormWhoseCreationEventThrowsIsFreedWithoutDestructionEvent) {
  TLog Log;
  // FormCreate logs before it throws, so its entry is still expected; the "destructor" entry shows
  // that the half-made form was not leaked.
  EXPECT_THROW(ui::MakeForm<TProbeForm>(&Log, "", true), rtl::Exception);
  EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"constructed", "FormCreate, child exists", "destructor"}));
}

// The keys that click a focused push button of a form, and some that do not.
struct TKeyCase {
  const char* Name;
  Qt::Key Key;
  Qt::KeyboardModifiers Modifiers;
  bool OnButton;  // the button has the focus (else a line edit beside it)
  int Clicks;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in TKeyCase's namespace;
// without it a failure would print the struct's raw bytes.
void PrintTo(const TKeyCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Name;
}

class TButtonForm : public ui::TForm {
 public:
  TButtonForm() : Button(new QPushButton("Go", this)), Edit(new QLineEdit(this)) {
    QObject::connect(Button, &QPushButton::clicked, [this] { ++Clicks; });
  }
  QPushButton* Button;
  QLineEdit* Edit;
  int Clicks = 0;
};

class FormKeyTest : public ::testing::TestWithParam<TKeyCase> {};

TEST_P(FormKeyTest, EnterClicksTheFocusedPushButtonAsSpaceDoes) {
  const TKeyCase& Case = GetParam();
  auto Form = ui::MakeForm<TButtonForm>();
  Form->show();
  // The two pointer types have no common type of their own, so one branch is cast to QWidget*.
  QWidget* Target = Case.OnButton ? static_cast<QWidget*>(Form->Button) : Form->Edit;
  Target->setFocus();
  // focusWidget() gives the form's own focus child, which does not depend on the window being
  // active on the desktop.
  ASSERT_EQ(Form->focusWidget(), Target);
  // Sends a press and a release, so an expected count of 1 also rules out a click on both.
  QTest::keyClick(Target, Case.Key, Case.Modifiers);
  EXPECT_EQ(Form->Clicks, Case.Clicks);
}

// The keypad key carries a modifier and must still click, whereas Ctrl must prevent it, so a plain
// "no modifiers" test in the form would fail here. The names become part of the test names and
// must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Keys, FormKeyTest,
    ::testing::Values(TKeyCase{"Enter", Qt::Key_Return, Qt::NoModifier, true, 1},
                      TKeyCase{"KeypadEnter", Qt::Key_Enter, Qt::KeypadModifier, true, 1},
                      TKeyCase{"Space", Qt::Key_Space, Qt::NoModifier, true, 1},
                      TKeyCase{"CtrlEnterDoesNotClick", Qt::Key_Return, Qt::ControlModifier, true, 0},
                      TKeyCase{"EnterInAnEditDoesNotClick", Qt::Key_Return, Qt::NoModifier, false, 0}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ApplicationTest, RunEndsWhenTheMainFormClosesThenFreesTheFormsAfterTheLoop) {
  TLog Log;
  auto* Main = ui::Application.CreateForm<TProbeForm>(&Log, "main ");
  auto* Other = ui::Application.CreateForm<TProbeForm>(&Log, "other ");
  EXPECT_EQ(ui::Application.MainForm(), Main);
  TLog Events;
  // Fires only once Run is serving events.
  QTimer::singleShot(0, Other, [&] {
    Other->show();
    Other->close();  // not the main form: the loop goes on
    Events.Add("other closed");
    // A second timer needs a further turn of the loop, so its entry proves that closing the other
    // form did not end Run.
    QTimer::singleShot(0, Main, [&] {
      // The test never shows the main form itself; "shown" means that the application did.
      Events.Add(std::string("main form ") + (Main->isVisible() ? "shown" : "hidden"));
      Main->close();
    });
  });
  EXPECT_EQ(ui::Application.Run(), 0);
  EXPECT_EQ(Events.Entries(), (std::vector<std::string>{"other closed", "main form shown"}));
  // Main and Other dangle from here on, since Run has freed both forms.
  EXPECT_EQ(ui::Application.MainForm(), nullptr);
  // Both freed after the loop had ended, the last made first.
  EXPECT_EQ(Log.Entries(),
            (std::vector<std::string>{"main constructed", "main FormCreate, child exists", "other constructed",
                                      "other FormCreate, child exists",
                                      "other FormDestroy, hidden, child exists, loop level 0", "other destructor",
                                      "main FormDestroy, hidden, child exists, loop level 0", "main destructor"}));
}

TEST_F(ApplicationTest, RunWithoutMainFormIsRefused) {
  EXPECT_THROW(ui::Application.Run(), rtl::Exception);
}

}  // namespace
