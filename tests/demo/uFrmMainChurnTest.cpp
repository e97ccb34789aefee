// The main form under churn: many start-and-close cycles of the real form,
// each closed at a moment and in a way picked from a seed. Every cycle must
// end within a bound, join every thread the form made, and leave no request
// that reaches the form after it is gone.
//
// A request that reached a freed form would touch freed memory: silently in
// an optimised build, or as a crash. So the form used here keeps its memory
// after it is freed (until the cycle's checks are done) and, once its own
// FormDestroy has joined every thread, points its controls at two tripwire
// widgets that belong to the test, and sends one more display request. A
// late request that got past the form's alive token would then write to a
// tripwire, which the cycle checks. (With the token's check taken out, the
// first cycle freed by its owner fails.)
//
// Seeds: THREADTOOLKIT_CHURN_SEED repeats one (every shard then makes the
// same picks); otherwise each shard draws its own and prints it.
// THREADTOOLKIT_CHURN_CYCLES sets the cycles per shard (default 20; the
// repeat runs use fewer).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QtTestSync.h"
#include "TestSync.h"
#include "rtl/Classes.h"
#include "uFrmMain.h"
#include "ui/Forms.h"

namespace {

using testsupport::ElapsedMs;
using testsupport::QtWaitFor;

constexpr int kShards = 5;
constexpr int kDefaultCyclesPerShard = 20;  // 5 x 20 = 100 cycles
// A close waits for the counts then running (a count takes 0.5 to 0.55 s,
// and the workers not yet stopped may begin one more), so about a second;
// the bound leaves ample slack for a loaded machine and the sanitizers.
constexpr std::int64_t kCloseBoundMs = 10000;

std::string ThreadName(const std::filesystem::path& ATask) {
  std::ifstream File(ATask / "comm");
  std::string Name;
  std::getline(File, Name);
  return Name;
}

// Operating-system threads of this process that bear the program's name or
// one the form gives its threads ("demo data", "demo worker 1" to 5): the
// threads rtl makes unnamed keep the program's, while Qt names those it
// makes for itself (its thread pool's come and go as they please).
int ThreadCount() {
  static const std::string Program = ThreadName("/proc/self");
  int Count = 0;
  for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) {
    const std::string Name = ThreadName(Task.path());
    if (Name == Program || Name.starts_with("demo ")) ++Count;
  }
  return Count;
}

int SumLines(const QPlainTextEdit& AMemo) {
  int Count = 0;
  for (QTextBlock Block = AMemo.document()->firstBlock(); Block.isValid(); Block = Block.next())
    if (Block.text().startsWith("Sum:")) ++Count;
  return Count;
}

// The tripwires: what a request that reached a freed form would touch.
struct TTripwires {
  QPlainTextEdit Memo;
  QPushButton Button;
  TTripwires() {
    Memo.clear();
    Button.setEnabled(false);
  }
  [[nodiscard]] bool Touched() const { return !Memo.document()->isEmpty() || Button.isEnabled(); }
};

// The real main form, with the instrumentation described above.
class TChurnForm : public demo::TFrmMain {
 public:
  static inline TTripwires* Tripwires = nullptr;  // main thread only
  static inline std::vector<void*> Kept;          // freed forms' memory, main thread only

  static void* operator new(std::size_t ABytes) { return ::operator new(ABytes); }
  static void operator delete(void* AForm) noexcept { Kept.push_back(AForm); }
  static void ReleaseKept() {
    for (void* Form : Kept) ::operator delete(Form);
    Kept.clear();
  }

  void FormDestroy() override {
    TFrmMain::FormDestroy();  // every thread of the form has ended
    // A display request sent from another thread in the last moment, as a
    // worker's last "Sum:" line may be: it is still waiting when the form
    // is freed. (The form's own requests rarely are: its joins serve the
    // queue while they wait.)
    std::thread([this] { OnThreadDispMsg("Sum:0"); }).join();
    memMsg = &Tripwires->Memo;
    btnStartThread = &Tripwires->Button;
  }

 protected:
  ~TChurnForm() override = default;
};

enum class TMoment : std::uint8_t { mRightAway, mMidRun, mButtonBack };
enum class TWayOut : std::uint8_t { woFree, woCloseMainForm };

const char* Name(TMoment AMoment) {
  switch (AMoment) {
    case TMoment::mRightAway: return "right after the click";
    case TMoment::mMidRun: return "mid-run";
    case TMoment::mButtonBack: return "after the button came back";
  }
  return "?";
}

std::uint64_t ChurnSeed() {
  if (const char* Text = std::getenv("THREADTOOLKIT_CHURN_SEED"); Text != nullptr && *Text != '\0')
    return std::strtoull(Text, nullptr, 10);
  return (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
}

int CyclesPerShard() {
  if (const char* Text = std::getenv("THREADTOOLKIT_CHURN_CYCLES"); Text != nullptr && *Text != '\0')
    return std::atoi(Text);
  return kDefaultCyclesPerShard;
}

class FrmMainChurnTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    Seed = ChurnSeed();
    std::fprintf(stderr, "churn shard %d: seed %llu (repeat with THREADTOOLKIT_CHURN_SEED=%llu)\n", GetParam(),
                 static_cast<unsigned long long>(Seed), static_cast<unsigned long long>(Seed));
    Random.seed(Seed);
    TChurnForm::Tripwires = &Tripwires;
    // ThreadSanitizer starts a thread of its own, bearing the program's
    // name, when the program makes its first thread: let that happen before
    // any thread is counted.
    std::thread([] {}).join();
  }
  void TearDown() override {
    TChurnForm::ReleaseKept();
    TChurnForm::Tripwires = nullptr;
    if (HasFailure())
      std::fprintf(stderr, "churn shard %d failed with seed %llu; repeat with THREADTOOLKIT_CHURN_SEED=%llu\n",
                   GetParam(), static_cast<unsigned long long>(Seed), static_cast<unsigned long long>(Seed));
  }

  int Pick(int AEnd) { return std::uniform_int_distribution<int>(0, AEnd - 1)(Random); }

  // Clicks "StartThread" and waits for AMoment (mid-run: until ASums sums
  // are shown). Main thread, inside the event loop.
  static void StartAndWait(TChurnForm& AForm, TMoment AMoment, int ASums) {
    QTest::mouseClick(AForm.btnStartThread, Qt::LeftButton);
    ASSERT_FALSE(AForm.btnStartThread->isEnabled());
    switch (AMoment) {
      case TMoment::mRightAway: break;
      case TMoment::mMidRun: ASSERT_TRUE(QtWaitFor([&] { return SumLines(*AForm.memMsg) >= ASums; })); break;
      case TMoment::mButtonBack: ASSERT_TRUE(QtWaitFor([&] { return AForm.btnStartThread->isEnabled(); })); break;
    }
  }

  // One cycle: make the form, start it, close or free it at AMoment. Returns
  // how long the close took; ALeftBehind says whether requests were still
  // waiting in the main-thread queue once the form was gone.
  std::int64_t Cycle(TMoment AMoment, int ASums, TWayOut AWayOut, bool& ALeftBehind) {
    std::chrono::steady_clock::time_point Closing;
    ui::Application.Initialize();
    if (AWayOut == TWayOut::woFree) {
      auto Form = ui::MakeForm<TChurnForm>();
      Form->show();
      StartAndWait(*Form, AMoment, ASums);
      Closing = std::chrono::steady_clock::now();
      Form.reset();
    } else {
      // The program's own way: the application owns the form; closing it
      // ends the loop, and the application then frees it.
      auto* Form = ui::Application.CreateForm<TChurnForm>();
      QTimer::singleShot(0, Form, [&, Form] {
        StartAndWait(*Form, AMoment, ASums);
        Closing = std::chrono::steady_clock::now();
        Form->close();
      });
      EXPECT_EQ(ui::Application.Run(), 0);
    }
    const std::int64_t Took = ElapsedMs(Closing);
    // What is still waiting runs now, after the form is gone (the program's
    // own way has discarded it already).
    ALeftBehind = false;
    while (rtl::TThread::CheckSynchronize()) ALeftBehind = true;
    QCoreApplication::processEvents();
    ui::Application.Finalize();
    return Took;
  }

  std::uint64_t Seed = 0;
  std::mt19937_64 Random;
  TTripwires Tripwires;
};

TEST_P(FrmMainChurnTest, EveryCycleEndsJoinsItsThreadsAndNoRequestReachesTheFreedForm) {
  const int Cycles = CyclesPerShard();
  int LeftBehind = 0;
  for (int C = 0; C < Cycles; ++C) {
    const auto Moment = static_cast<TMoment>(Pick(3));
    const int Sums = 1 + Pick(9);  // mid-run: close once 1 to 9 of the 10 sums are shown
    const auto WayOut = static_cast<TWayOut>(Pick(2));
    SCOPED_TRACE("seed " + std::to_string(Seed) + ", cycle " + std::to_string(C) + ": closed " + Name(Moment) +
                 (Moment == TMoment::mMidRun ? " after " + std::to_string(Sums) + " sums" : std::string()) +
                 (WayOut == TWayOut::woFree ? ", freed by its owner" : ", closed as the main form"));
    const int ThreadsBefore = ThreadCount();
    bool Left = false;
    const std::int64_t Took = Cycle(Moment, Sums, WayOut, Left);
    if (HasFatalFailure()) return;
    LeftBehind += Left ? 1 : 0;
    EXPECT_LT(Took, kCloseBoundMs);
    // The data thread and the five workers have been joined; the kernel
    // drops a joined thread's entry a moment after the join returns.
    EXPECT_TRUE(testsupport::YieldUntil([&] { return ThreadCount() == ThreadsBefore; }))
        << ThreadCount() << " threads, " << ThreadsBefore << " before the form was made";
    ASSERT_FALSE(Tripwires.Touched()) << "a request reached the form after it was freed";
    TChurnForm::ReleaseKept();
  }
  std::fprintf(stderr, "churn shard %d: %d cycles, %d left requests behind the freed form, none reached it\n",
               GetParam(), Cycles, LeftBehind);
}

INSTANTIATE_TEST_SUITE_P(Shards, FrmMainChurnTest, ::testing::Range(0, kShards));

}  // namespace
