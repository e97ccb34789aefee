#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "TestReceiver.h"
#include "TestReports.h"
#include "TestSync.h"
#include "rtl/ComObj.h"
#include "rtl/SyncObjs.h"
#include "rtl/testing/TestHooks.h"
#include "toolkit/uSimpleThread.h"

namespace {

using testsupport::ElapsedMs;
using testsupport::TBaton;
using testsupport::TLog;
using testsupport::TReceiver;
using toolkit::TSimpleThread;

// A TSimpleThread that counts its hooks and lets the test reach the
// protected helpers.
class TProbe : public TSimpleThread {
 public:
  using TSimpleThread::DoDebugMsg;
  using TSimpleThread::DoStatusMsg;
  using TSimpleThread::FWaitStop;  // as a subclass that sets it directly
  using TSimpleThread::RepeatHandIn;
  using TSimpleThread::SleepExceptStopped;
  using TSimpleThread::TerminateAndWait;
  using TSimpleThread::TSimpleThread;

  std::atomic<int> Begins{0}, Ends{0}, Exceptions{0};
  std::atomic<int> ComAtBegin{-1};

 protected:
  ~TProbe() override = default;
  void DoOnThreadBegin() override {
    ComAtBegin = rtl::ComInitCount();
    ++Begins;
  }
  void DoOnThreadEnd() override { ++Ends; }
  void DoOnException(const std::exception&) override { ++Exceptions; }
};

rtl::TThreadPtr<TProbe> NewProbe(bool AActiveX = false) {
  return rtl::MakeThread<TProbe>(AActiveX);
}

TEST(SimpleThreadTest, StartsIdleWithEmptyFieldsAndAGuidNamedEvent) {
  auto Thread = NewProbe();
  EXPECT_FALSE(Thread->WaitStop());
  EXPECT_EQ(Thread->TagID(), 0);
  EXPECT_EQ(Thread->Param(), 0);
  EXPECT_FALSE(Thread->OnStatusMsg().Assigned());
  EXPECT_FALSE(Thread->OnDebugMsg().Assigned());
  EXPECT_EQ(Thread->EventName().size(), 38u);
  EXPECT_EQ(Thread->EventName().front(), '{');
  auto Other = NewProbe();
  EXPECT_NE(Thread->EventName(), Other->EventName());
}

TEST(SimpleThreadTest, RunsEachKindOfProcedureOnTheWorker) {
  auto Thread = NewProbe();
  static TBaton* PlainRan = nullptr;
  TBaton Plain, Object, Closure;
  PlainRan = &Plain;
  Thread->ExeProcInThread(+[] { PlainRan->Notify(); });
  ASSERT_TRUE(Plain.WaitFor());
  struct TTarget {
    TBaton* Ran;
    void Run() { Ran->Notify(); }
  } Target{&Object};
  Thread->ExeProcInThread(rtl::MethodOf<&TTarget::Run>(&Target));
  ASSERT_TRUE(Object.WaitFor());
  std::thread::id RanOn;
  Thread->ExeProcInThread([&] {
    RanOn = std::this_thread::get_id();
    Closure.Notify();
  });
  ASSERT_TRUE(Closure.WaitFor());
  EXPECT_NE(RanOn, std::this_thread::get_id());
  // PlainRan keeps pointing at Plain, but only the plain procedure reads it,
  // and that ran before Plain was notified.
}  // NOLINT(clang-analyzer-core.StackAddressEscape)

// A job that holds the worker until the test releases it, so that hand-ins
// can be made while a job is known to run.
struct THeldJob {
  TBaton Running, Release;
  TSimpleThread::TAnonymousProc Proc() {
    return [this] {
      Running.Notify();
      ASSERT_TRUE(Release.WaitFor());
    };
  }
};

TEST(SimpleThreadTest, HandInsWhileBusyCollapseIntoOneRunOfTheLatest) {
  auto Thread = NewProbe();
  THeldJob Held;
  Thread->ExeProcInThread(Held.Proc());
  ASSERT_TRUE(Held.Running.WaitFor());
  std::atomic<int> FirstRuns{0}, SecondRuns{0};
  Thread->ExeProcInThread([&] { ++FirstRuns; });
  Thread->ExeProcInThread([&] { ++SecondRuns; });
  Held.Release.Notify();
  TBaton Fence;
  ASSERT_TRUE(testsupport::YieldUntil([&] { return SecondRuns.load() == 1; }));
  Thread->ExeProcInThread([&] { Fence.Notify(); });  // runs after any extra run would have
  ASSERT_TRUE(Fence.WaitFor());
  EXPECT_EQ(FirstRuns.load(), 0);
  EXPECT_EQ(SecondRuns.load(), 1);
}

// Records which method of which instance ran, for the hand-in sequence below.
struct TRecorder {
  TLog* Log;
  std::string Name;
  void One() { Log->Add(Name + ".One"); }
  void Two() { Log->Add(Name + ".Two"); }
};
TLog* gPlainLog = nullptr;
void PlainOne() {
  gPlainLog->Add("Plain");
}

// One hand-in per step, each waited for until its job has logged: the
// entry must name what that step handed in.
using TSteps = std::vector<std::pair<std::function<void()>, std::string>>;
void RunSteps(const TSteps& ASteps, const TLog& ALog) {
  for (std::size_t I = 0; I < ASteps.size(); ++I) {
    ASteps[I].first();
    ASSERT_TRUE(testsupport::YieldUntil([&] { return ALog.Entries().size() == I + 1; })) << "step " << I;
    EXPECT_EQ(ALog.Entries().back(), ASteps[I].second) << "step " << I;
  }
}

// A hand-in of the procedure the slots select already changes no slot; it
// must still wake the thread, and any other hand-in in between (another
// method, another instance, another kind) must be stored again.
TEST(SimpleThreadTest, EachHandInRunsWhatItHandedInAlsoWhenTheSameComesAgain) {
  auto Thread = NewProbe();
  TLog Log;
  gPlainLog = &Log;
  TRecorder A{&Log, "A"}, B{&Log, "B"};
  const TSteps Steps = {
      {[&] { Thread->ExeProcInThread(rtl::MethodOf<&TRecorder::One>(&A)); }, "A.One"},
      {[&] { Thread->ExeProcInThread(rtl::MethodOf<&TRecorder::One>(&A)); }, "A.One"},
      {[&] { Thread->ExeProcInThread(rtl::MethodOf<&TRecorder::Two>(&A)); }, "A.Two"},
      {[&] { Thread->ExeProcInThread(rtl::MethodOf<&TRecorder::Two>(&B)); }, "B.Two"},
      {[&] { Thread->ExeProcInThread([&] { Log.Add("Closure"); }); }, "Closure"},
      {[&] { Thread->ExeProcInThread(rtl::MethodOf<&TRecorder::Two>(&B)); }, "B.Two"},
      {[&] { Thread->ExeProcInThread(&PlainOne); }, "Plain"},
      {[&] { Thread->ExeProcInThread(&PlainOne); }, "Plain"},
      {[&] { Thread->ExeProcInThread(rtl::MethodOf<&TRecorder::Two>(&B)); }, "B.Two"},
  };
  RunSteps(Steps, Log);
  Thread.reset();
  gPlainLog = nullptr;
}

// The repeated hand-in leaves the slot alone only while it still holds the
// repeated procedure: after any other hand-in it must store it again.
TEST(SimpleThreadTest, ARepeatedHandInStoresItsProcedureAgainAfterAnyOtherHandIn) {
  auto Thread = NewProbe();
  TLog Log;
  gPlainLog = &Log;
  TRecorder A{&Log, "A"}, B{&Log, "B"};
  const auto Repeat = [&] { Thread->RepeatHandIn(rtl::MethodOf<&TRecorder::One>(&A)); };
  const TSteps Steps = {
      {Repeat, "A.One"},
      {Repeat, "A.One"},
      {[&] { Thread->ExeProcInThread(rtl::MethodOf<&TRecorder::Two>(&B)); }, "B.Two"},
      {Repeat, "A.One"},
      {[&] { Thread->ExeProcInThread([&] { Log.Add("Closure"); }); }, "Closure"},
      {Repeat, "A.One"},
      {[&] { Thread->ExeProcInThread(rtl::MethodOf<&TRecorder::One>(&A)); }, "A.One"},
      {Repeat, "A.One"},
      {[&] { Thread->ExeProcInThread(&PlainOne); }, "Plain"},
      {Repeat, "A.One"},
  };
  RunSteps(Steps, Log);
  Thread.reset();
  gPlainLog = nullptr;
}

// Callers that publish under their own lock and hand in again while holding
// it, racing with the job's own repeated hand-in: the last value published
// is always seen by a run (a lost wake-up would leave it unseen for ever).
TEST(SimpleThreadTest, ARepeatedHandInUnderTheCallersLockIsNeverLost) {
  struct TShared {
    rtl::TLock Lock;
    int Published RTL_GUARDED_BY(Lock) = 0;
    std::atomic<int> Seen{0};
    TProbe* Thread = nullptr;
    void Job() {
      int Value;
      {
        rtl::TLockGuard Guard(Lock);
        Value = Published;
      }
      Seen.store(Value, std::memory_order_release);
      // As the data thread does after each request: outside the lock.
      if (Value % 3 == 0) Thread->RepeatHandIn(rtl::MethodOf<&TShared::Job>(this));
    }
  } Shared;
  auto Thread = NewProbe();
  Shared.Thread = Thread.get();
  constexpr int kPerCaller = 2000;
  std::vector<std::thread> Callers;
  for (int C = 0; C < 2; ++C) {
    Callers.emplace_back([&] {
      for (int I = 0; I < kPerCaller; ++I) {
        rtl::TLockGuard Guard(Shared.Lock);
        ++Shared.Published;
        Shared.Thread->RepeatHandIn(rtl::MethodOf<&TShared::Job>(&Shared));
      }
    });
  }
  for (auto& Caller : Callers) Caller.join();
  EXPECT_TRUE(testsupport::YieldUntil([&] { return Shared.Seen.load() == 2 * kPerCaller; }))
      << "seen " << Shared.Seen.load() << " of " << 2 * kPerCaller;
}

TEST(SimpleThreadTest, AJobThatHandsItselfInRunsAgainRightAfterWithoutOverlap) {
  auto Thread = NewProbe();
  TProbe* Self = Thread.get();
  std::atomic<int> Runs{0}, Inside{0}, MaxInside{0};
  TBaton Done;
  std::function<void()> Job;
  Job = [&] {
    MaxInside = std::max(MaxInside.load(), ++Inside);
    if (++Runs < 5) Self->ExeProcInThread(Job);  // hand in again, before returning
    --Inside;
    if (Runs == 5) Done.Notify();
  };
  Thread->ExeProcInThread(Job);
  ASSERT_TRUE(Done.WaitFor());
  EXPECT_EQ(Runs.load(), 5);
  EXPECT_EQ(MaxInside.load(), 1);
}

TEST(SimpleThreadTest, ARunningClosureStaysAliveWhenReplaced) {
  auto Thread = NewProbe();
  THeldJob Held;
  auto Token = std::make_shared<std::string>("captured");
  std::weak_ptr<std::string> Watch = Token;
  std::string SeenAfterReplace;
  TBaton Done;
  Thread->ExeProcInThread([&Held, &SeenAfterReplace, &Done, Token = std::move(Token)] {
    Held.Running.Notify();
    ASSERT_TRUE(Held.Release.WaitFor());
    SeenAfterReplace = *Token;  // the slot no longer holds this closure
    Done.Notify();
  });
  ASSERT_TRUE(Held.Running.WaitFor());
  Thread->ExeProcInThread([] {});
  Held.Release.Notify();
  ASSERT_TRUE(Done.WaitFor());
  EXPECT_EQ(SeenAfterReplace, "captured");
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Watch.expired(); }))
      << "the replaced closure keeps no reference once it has returned";
}

TEST(SimpleThreadTest, StopRequestNeitherEndsTheJobNorTheThread) {
  auto Thread = NewProbe();
  THeldJob Held;
  Thread->ExeProcInThread(Held.Proc());
  ASSERT_TRUE(Held.Running.WaitFor());
  Thread->StopThread();
  EXPECT_TRUE(Thread->WaitStop());
  EXPECT_FALSE(Held.Release.Notified());
  EXPECT_FALSE(Thread->Finished());
  Held.Release.Notify();
  Thread->StartThread();
  EXPECT_FALSE(Thread->WaitStop());
  TBaton Again;
  Thread->ExeProcInThread([&] { Again.Notify(); });
  EXPECT_TRUE(Again.WaitFor()) << "the thread still runs jobs";
}

// SleepExceptStopped: each case's duration lies in [MinMs, MinMs + slack).
struct TSleepCase {
  const char* Name;
  bool StopFirst;
  std::uint32_t Timeout;
  std::int64_t MinMs;
};

// Shown by its name (gtest would otherwise print its bytes, padding and all).
void PrintTo(const TSleepCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Name;
}

class SleepExceptStoppedTest : public ::testing::TestWithParam<TSleepCase> {};

TEST_P(SleepExceptStoppedTest, SleepsInSlicesUntilPastTheTimeout) {
  const TSleepCase& Case = GetParam();
  auto Thread = NewProbe();
  if (Case.StopFirst) Thread->StopThread();
  const auto Start = std::chrono::steady_clock::now();
  Thread->SleepExceptStopped(Case.Timeout);
  const auto Ms = ElapsedMs(Start);
  EXPECT_GE(Ms, Case.MinMs);
  EXPECT_LT(Ms, Case.MinMs + 50 + 500);  // one more slice, plus slack for a loaded machine
}

INSTANTIATE_TEST_SUITE_P(Cases, SleepExceptStoppedTest,
                         ::testing::Values(TSleepCase{"StoppedReturnsAtOnce", true, 10000, 0},
                                           TSleepCase{"ZeroSleepsOneSlice", false, 0, 50},
                                           TSleepCase{"HundredLeavesAfterPassingIt", false, 100, 100}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(SleepExceptStoppedWrapTest, TheTickDifferenceStaysRightAcrossTheWrap) {
  auto Thread = NewProbe();
  // Bring the counter to 20 ms before it wraps; a signed or non-modular
  // difference would leave at once or never.
  rtl::SetTickCountBiasForTesting(0u - rtl::TThread::GetTickCount() - 20u);
  const auto Start = std::chrono::steady_clock::now();
  Thread->SleepExceptStopped(100);
  const auto Ms = ElapsedMs(Start);
  rtl::SetTickCountBiasForTesting(0);
  EXPECT_GE(Ms, 100);  // more than 100 ticks; a tick is a whole millisecond
  EXPECT_LT(Ms, 100 + 50 + 500);
}

TEST(SimpleThreadTest, AStopEndsAWaitingJobWithinOneSlice) {
  auto Thread = NewProbe();
  TProbe* Self = Thread.get();
  TBaton Sleeping, Woke;
  Thread->ExeProcInThread([&] {
    Sleeping.Notify();
    Self->SleepExceptStopped(60000);
    Woke.Notify();
  });
  ASSERT_TRUE(Sleeping.WaitFor());
  const auto Start = std::chrono::steady_clock::now();
  Thread->StopThread();
  ASSERT_TRUE(Woke.WaitFor());
  EXPECT_LT(ElapsedMs(Start), 50 + 500);
}

// --- SleepFor and the stop token ---------------------------------------------

// However the stop request is set, a job waiting in SleepFor returns at
// once, saying it was stopped, and (where there are stop tokens) the token
// it took at its start is stopped. Its timeout is long enough that only a
// wake-up ends it within the test.
TEST(SleepForTest, AStopWakesItHoweverTheRequestIsSet) {
  struct TCase {
    const char* Name;
    std::function<void(rtl::TThreadPtr<TProbe>&)> Stop;
  };
  const TCase Cases[] = {
      {"StopThread", [](rtl::TThreadPtr<TProbe>& T) { T->StopThread(); }},
      {"a subclass's store into FWaitStop",
       [](rtl::TThreadPtr<TProbe>& T) { T->FWaitStop.store(true, std::memory_order_release); }},
      {"a subclass's assignment to FWaitStop", [](rtl::TThreadPtr<TProbe>& T) { T->FWaitStop = true; }},
      {"freeing the thread", [](rtl::TThreadPtr<TProbe>& T) { T.reset(); }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Thread = NewProbe();
    TProbe* Self = Thread.get();
    TBaton Sleeping, Woke;
    std::atomic<bool> Stopped{false}, TokenStopped{true};
    Thread->ExeProcInThread([&, Self] {
#if defined(__cpp_lib_jthread)
      const std::stop_token Token = Self->StopToken();
#endif
      Sleeping.Notify();
      Stopped = Self->SleepFor(std::chrono::milliseconds(2 * testsupport::kHandshakeMs));
#if defined(__cpp_lib_jthread)
      TokenStopped = Token.stop_requested();
#endif
      Woke.Notify();
    });
    ASSERT_TRUE(Sleeping.WaitFor());
    // Widens the window in which the job is inside SleepFor; a stop that
    // comes before it enters makes it return at once, with the same answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Case.Stop(Thread);
    ASSERT_TRUE(Woke.WaitFor());
    EXPECT_TRUE(Stopped.load());
    EXPECT_TRUE(TokenStopped.load());
  }
}

// What SleepFor returns without a stop coming, and that it sleeps at least
// as long as asked.
TEST(SleepForTest, ReturnsWhetherStoppedAfterTheTimeout) {
  struct TCase {
    const char* Name;
    bool StopFirst;
    std::chrono::milliseconds Timeout;
  };
  const TCase Cases[] = {
      {"stopped already: at once, even without a limit", true, std::chrono::milliseconds::max()},
      {"zero: at once", false, std::chrono::milliseconds(0)},
      {"negative: at once", false, std::chrono::milliseconds(-10)},
      {"20 ms pass", false, std::chrono::milliseconds(20)},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Thread = NewProbe();
    if (Case.StopFirst) Thread->StopThread();
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_EQ(Thread->SleepFor(Case.Timeout), Case.StopFirst);
    if (!Case.StopFirst) {
      EXPECT_GE(std::chrono::steady_clock::now() - Start, Case.Timeout);
    }
  }
}

#if defined(__cpp_lib_jthread)
// Each start after a stop gives a fresh token, not stopped; a token taken
// before keeps the stop it saw; a start without a stop in between keeps the
// token, which the next stop then stops. A subclass's direct writes of
// FWaitStop count as stops and starts.
TEST(StopTokenTest, EachStartAfterAStopGivesAFreshToken) {
  auto Thread = NewProbe();
  const std::stop_token First = Thread->StopToken();
  EXPECT_TRUE(First.stop_possible());
  EXPECT_FALSE(First.stop_requested());
  Thread->StartThread();
  EXPECT_FALSE(First.stop_requested());
  Thread->StopThread();
  EXPECT_TRUE(First.stop_requested()) << "a start without a stop before kept the token";
  EXPECT_TRUE(Thread->StopToken().stop_requested()) << "while the request is set, the token is stopped";
  Thread->StartThread();
  const std::stop_token Second = Thread->StopToken();
  EXPECT_FALSE(Second.stop_requested());
  EXPECT_TRUE(First.stop_requested());
  EXPECT_FALSE(Thread->WaitStop());
  Thread->FWaitStop = true;
  EXPECT_TRUE(Second.stop_requested());
  Thread->FWaitStop.store(false);
  EXPECT_FALSE(Thread->StopToken().stop_requested());
  EXPECT_TRUE(Second.stop_requested());
}

// A job that takes a std::stop_token waits in condition_variable_any's
// stoppable wait; StopThread ends the wait, and a stop_callback on the
// token runs on the thread that stopped it.
TEST(StopTokenTest, AJobsTokenEndsAConditionVariableWaitAndRunsItsCallbacks) {
  auto Thread = NewProbe();
  std::mutex Mutex;
  std::condition_variable_any Changed;
  bool Ready = false;  // never set: only the stop ends the wait
  TBaton Waiting, Done;
  std::atomic<bool> Result{true};
  std::thread::id CallbackRanOn;
  Thread->ExeProcInThread([&](const std::stop_token& AToken) {
    const std::stop_callback Callback(AToken, [&] { CallbackRanOn = std::this_thread::get_id(); });
    std::unique_lock Lock(Mutex);
    Waiting.Notify();
    Result = Changed.wait(Lock, AToken, [&] { return Ready; });
    Done.Notify();
  });
  ASSERT_TRUE(Waiting.WaitFor());
  Thread->StopThread();
  ASSERT_TRUE(Done.WaitFor());
  EXPECT_FALSE(Result.load()) << "the wait ended on the stop, its predicate false";
  EXPECT_EQ(CallbackRanOn, std::this_thread::get_id());
  // A job handed in after a new start gets the fresh token.
  Thread->StartThread();
  std::atomic<bool> FreshStopped{true};
  TBaton Ran;
  Thread->ExeProcInThread([&](const std::stop_token& AToken) {
    FreshStopped = AToken.stop_requested();
    Ran.Notify();
  });
  ASSERT_TRUE(Ran.WaitFor());
  EXPECT_FALSE(FreshStopped.load());
}

// Starts and stops from two threads while a job keeps taking the token and
// waiting on it: no race (the sanitizers judge), and once they are done the
// flag and the token agree.
TEST(StopTokenTest, StartsAndStopsRacingAJobThatReadsTheTokenLeaveThemAgreeing) {
  auto Thread = NewProbe();
  TProbe* Self = Thread.get();
  constexpr int kRounds = 10;
  constexpr int kPerRound = 200;
  std::atomic<bool> Finish{false};
  TBaton ReaderDone;
  Thread->ExeProcInThread([&, Self] {
    while (!Finish.load()) {
      const std::stop_token Token = Self->StopToken();
      const std::stop_callback Callback(Token, [] {});
      (void)Self->SleepFor(std::chrono::microseconds(50));
    }
    ReaderDone.Notify();
  });
  for (int Round = 0; Round < kRounds; ++Round) {
    std::thread Starter([&] {
      for (int I = 0; I < kPerRound; ++I) Self->StartThread();
    });
    std::thread Stopper([&] {
      for (int I = 0; I < kPerRound; ++I) Self->StopThread();
    });
    Starter.join();
    Stopper.join();
    ASSERT_EQ(Thread->WaitStop(), Thread->StopToken().stop_requested()) << "round " << Round;
  }
  Finish = true;
  ASSERT_TRUE(ReaderDone.WaitFor());
}
#endif

TEST(SimpleThreadTest, ExceptionsAreReportedAndSurvived) {
  auto Thread = NewProbe();
  TReceiver Debug;
  Thread->SetOnDebugMsg(Debug.Callback());
  Thread->SetTagID(7);
  Thread->SetParam(-3);
  Thread->ExeProcInThread([] { throw std::runtime_error("bad thing"); });
  ASSERT_TRUE(Debug.Got.WaitFor());
  EXPECT_EQ(Debug.Log.Entries(),
            std::vector<std::string>{"ClassName:TProbe\r\nTagID:7\r\nParam:-3\r\nErrMsg:bad thing\r\n"});
  EXPECT_TRUE(testsupport::YieldUntil([&] { return Thread->Exceptions.load() == 1; }))
      << "DoOnException follows the report";
  TBaton Next;
  Thread->ExeProcInThread([&] { Next.Notify(); });
  EXPECT_TRUE(Next.WaitFor());
}

TEST(SimpleThreadTest, AnEmptyProcedureIsReportedNotCalled) {
  auto Thread = NewProbe();
  TReceiver Debug;
  Thread->SetOnDebugMsg(Debug.Callback());
  Thread->ExeProcInThread(TSimpleThread::TGeneralProc(nullptr));
  ASSERT_TRUE(Debug.Got.WaitFor());
  const auto Entries = Debug.Log.Entries();
  ASSERT_EQ(Entries.size(), 1u);
  EXPECT_NE(Entries[0].find("ErrMsg:ExeProcInThread: the plain procedure handed in is empty"), std::string::npos)
      << Entries[0];
  TBaton Next;
  Thread->ExeProcInThread([&] { Next.Notify(); });
  EXPECT_TRUE(Next.WaitFor());
}

TEST(SimpleThreadTest, OtherRaisedObjectsEndTheLoopButNotTheProcess) {
  struct TCase {
    const char* Name;
    std::function<void(TProbe&, TReceiver&)> Arrange;
  };
  const TCase Cases[] = {
      {"non-std object from a job", [](TProbe& T, TReceiver&) { T.ExeProcInThread([] { throw 42; }); }},
      {"throwing debug callback",
       [](TProbe& T, TReceiver&) {
         struct TThrower {
           void OnMsg(const std::string&) { throw std::runtime_error("callback"); }
         };
         static TThrower Thrower;
         T.SetOnDebugMsg(rtl::MethodOf<&TThrower::OnMsg>(&Thrower));
         T.ExeProcInThread([] { throw std::runtime_error("job"); });
       }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Thread = NewProbe();
    TReceiver Unused;
    Case.Arrange(*Thread, Unused);
    ASSERT_TRUE(testsupport::YieldUntil([&] { return Thread->Finished(); }));
    EXPECT_NE(Thread->FatalException(), nullptr);
    EXPECT_EQ(Thread->Ends.load(), 0) << "DoOnThreadEnd is not called when an object escapes";
    std::atomic<bool> Ran{false};
    Thread->ExeProcInThread([&] { Ran = true; });
    const auto Start = std::chrono::steady_clock::now();
    Thread.reset();
    EXPECT_LT(ElapsedMs(Start), 500);
    EXPECT_FALSE(Ran.load()) << "jobs handed in after the end never run";
  }
}

TEST(SimpleThreadTest, FreeingAnIdleThreadEndsItWithoutRunningASlot) {
  auto Thread = NewProbe();
  std::atomic<int> Runs{0};
  // A slot holds a job, but no hand-in is pending: freeing wakes the loop,
  // which sees the terminated flag and leaves.
  TBaton Ran;
  Thread->ExeProcInThread([&] {
    ++Runs;
    Ran.Notify();
  });
  ASSERT_TRUE(Ran.WaitFor());
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Thread->Begins.load() == 1; }));
  Thread.reset();
  EXPECT_EQ(Runs.load(), 1);
}

TEST(SimpleThreadTest, FreeingWaitsForTheRunningJobAndRunsNoMore) {
  auto Thread = NewProbe();
  TProbe* Self = Thread.get();  // the job's view; the owner's pointer is cleared while freeing
  TBaton Running;
  std::atomic<int> Runs{0};
  std::atomic<bool> SawStop{false};
  std::function<void()> Job = [&] {
    ++Runs;
    Running.Notify();
    // Held until freeing has set the terminated flag, so the hand-in below
    // is known to come after it; freeing sets the stop request before that.
    ASSERT_TRUE(testsupport::YieldUntil([&] { return Self->Terminated(); }));
    SawStop = Self->WaitStop();
    Self->ExeProcInThread(Job);  // would run again, but the loop is terminated
  };
  Thread->ExeProcInThread(Job);
  ASSERT_TRUE(Running.WaitFor());
  Thread.reset();
  EXPECT_TRUE(SawStop.load());
  EXPECT_EQ(Runs.load(), 1);
}

TEST(SimpleThreadTest, HooksAndComBracketTheLoop) {
  for (const bool ActiveX : {false, true}) {
    SCOPED_TRACE(ActiveX ? "with COM" : "without COM");
    auto Thread = NewProbe(ActiveX);
    std::atomic<int> ComInJob{-1};
    TBaton Ran;
    Thread->ExeProcInThread([&] {
      ComInJob = rtl::ComInitCount();
      Ran.Notify();
    });
    ASSERT_TRUE(Ran.WaitFor());
    TProbe& Probe = *Thread;
    EXPECT_EQ(Probe.Begins.load(), 1);
    EXPECT_EQ(Probe.ComAtBegin.load(), ActiveX ? 1 : 0);
    EXPECT_EQ(ComInJob.load(), ActiveX ? 1 : 0);
    Probe.TerminateAndWait();
    EXPECT_EQ(Probe.Ends.load(), 1);
  }
}

TEST(SimpleThreadTest, DestroyedBeforeItsBodyBeganSkipsTheBodyEntirely) {
  auto Thread = rtl::MakeSuspendedThread<TProbe>(true);
  Thread->Terminate();  // what freeing does before the body gets to run
  Thread->Start();
  Thread->WaitFor();
  EXPECT_EQ(Thread->Begins.load(), 0);
  EXPECT_EQ(Thread->Ends.load(), 0);
  EXPECT_EQ(Thread->ComAtBegin.load(), -1);
}

TEST(SimpleThreadTest, TerminateAloneIsNoticedAtTheNextHandInWhichDoesNotRun) {
  auto Thread = NewProbe();
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Thread->Begins.load() == 1; }));
  Thread->Terminate();
  EXPECT_FALSE(Thread->Finished());
  std::atomic<bool> Ran{false};
  Thread->ExeProcInThread([&] { Ran = true; });
  Thread->WaitFor();
  EXPECT_FALSE(Ran.load());
  EXPECT_EQ(Thread->Ends.load(), 1);
}

TEST(SimpleThreadTest, TerminateAndWaitTwiceIsHarmless) {
  auto Thread = NewProbe();
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Thread->Begins.load() == 1; }));
  Thread->TerminateAndWait();
  EXPECT_TRUE(Thread->Finished());
  EXPECT_TRUE(Thread->WaitStop());
  const auto Start = std::chrono::steady_clock::now();
  Thread->TerminateAndWait();
  EXPECT_LT(ElapsedMs(Start), 500);
  EXPECT_EQ(Thread->Ends.load(), 1);
}

TEST(SimpleThreadTest, StatusCallbackRunsOnTheCallingThread) {
  auto Thread = NewProbe();
  TReceiver Status;
  Thread->SetOnStatusMsg(Status.Callback());
  Thread->DoStatusMsg("here");
  EXPECT_EQ(Status.Log.Entries(), std::vector<std::string>{"here"});
  Thread->SetOnStatusMsg({});
  Thread->DoStatusMsg("nobody listens");
  EXPECT_EQ(Status.Log.Entries().size(), 1u);
}

TEST(SimpleThreadTest, MainThreadRequestsOfAJobAreServedWhileTheOwnerJoins) {
  auto Thread = NewProbe();
  TProbe* Self = Thread.get();  // the job's view; the owner's pointer is cleared while freeing
  TBaton Running;
  std::thread::id RanOn;
  Thread->ExeProcInThread([&] {
    Running.Notify();
    ASSERT_TRUE(testsupport::YieldUntil([&] { return Self->WaitStop(); }));
    rtl::TThread::Synchronize(nullptr, [&] { RanOn = std::this_thread::get_id(); });
  });
  ASSERT_TRUE(Running.WaitFor());
  Thread.reset();  // on the main thread: the join serves the Synchronize
  EXPECT_EQ(RanOn, std::this_thread::get_id());
}

// --- Callbacks and the calls a job makes on a plain thread -------------------

// The plain function of the table below writes here.
TLog* gFunctionLog = nullptr;
void LogByFunction(const std::string& AMsg) {
  gFunctionLog->Add("function " + AMsg);
}

struct TCallbackCase {
  const char* Name;
  // Makes the callback; what it receives goes to ALog (to AReceiver's log
  // for a method).
  std::function<toolkit::TOnStatusMsg(TLog& ALog, TReceiver& AReceiver)> Make;
  // What two reports, "a" then "b", leave in the log; none for a callback
  // that counts as unassigned.
  std::vector<std::string> Expected;
};

// Each kind of callable, set as either callback: the getter returns what
// was set, a job on the worker reports through it, and detaching it drops
// the reports.
TEST(SimpleThreadCallbackTest, AcceptsAnyCallableOfAConstString) {
  using TFunction = std::function<void(const std::string&)>;
  const TCallbackCase Cases[] = {
      {"a method",
       [](TLog&, TReceiver& R) { return toolkit::TOnStatusMsg(rtl::MethodOf<&TReceiver::OnMsg>(&R)); },
       {"a", "b"}},
      {"a lambda capturing a reference",
       [](TLog& L, TReceiver&) { return [&L](const std::string& AMsg) { L.Add("lambda " + AMsg); }; },
       {"lambda a", "lambda b"}},
      {"a mutable lambda, which keeps its state from one call to the next",
       [](TLog& L, TReceiver&) {
         return [&L, N = 0](const std::string& AMsg) mutable { L.Add(std::to_string(++N) + " " + AMsg); };
       },
       {"1 a", "2 b"}},
      {"a move-only lambda",
       [](TLog& L, TReceiver&) {
         return [&L, P = std::make_unique<std::string>("owned ")](const std::string& AMsg) { L.Add(*P + AMsg); };
       },
       {"owned a", "owned b"}},
      {"a lambda taking a string_view",
       [](TLog& L, TReceiver&) { return [&L](std::string_view AMsg) { L.Add("view " + std::string(AMsg)); }; },
       {"view a", "view b"}},
      {"a std::function",
       [](TLog& L, TReceiver&) { return TFunction([&L](const std::string& AMsg) { L.Add("std " + AMsg); }); },
       {"std a", "std b"}},
      {"a plain function",
       [](TLog& L, TReceiver&) {
         gFunctionLog = &L;
         return &LogByFunction;
       },
       {"function a", "function b"}},
      {"an empty std::function", [](TLog&, TReceiver&) { return TFunction(); }, {}},
      {"a null function pointer",
       [](TLog&, TReceiver&) { return static_cast<void (*)(const std::string&)>(nullptr); },
       {}},
      {"an empty method", [](TLog&, TReceiver&) { return toolkit::TOnStatusMsg::TMethodType(); }, {}},
      {"an empty callback", [](TLog&, TReceiver&) { return toolkit::TOnStatusMsg(); }, {}},
  };
  enum class TSlot : std::uint8_t { csStatus, csDebug };
  for (const TCallbackCase& Case : Cases) {
    for (const TSlot Slot : {TSlot::csStatus, TSlot::csDebug}) {
      SCOPED_TRACE(std::string(Case.Name) + (Slot == TSlot::csStatus ? ", status" : ", debug"));
      TLog Log;  // these outlive the thread
      TReceiver Receiver;
      const testsupport::TRecordedReports Unheard;  // what no debug callback took
      auto Thread = NewProbe();
      TProbe* Self = Thread.get();
      const toolkit::TOnStatusMsg Callback = Case.Make(Log, Receiver);
      if (Slot == TSlot::csStatus)
        Thread->SetOnStatusMsg(Callback);
      else
        Thread->SetOnDebugMsg(Callback);
      const toolkit::TOnStatusMsg Got = Slot == TSlot::csStatus ? Thread->OnStatusMsg() : Thread->OnDebugMsg();
      EXPECT_EQ(Got.Assigned(), !Case.Expected.empty());
      EXPECT_EQ(Got.Method(), Callback.Method());
      const auto Report = [&](const std::string& AMsg) {
        TBaton Done;
        Thread->ExeProcInThread([&, Self] {
          if (Slot == TSlot::csStatus)
            Self->ReportStatus(AMsg);
          else
            Self->DoDebugMsg(AMsg);
          Done.Notify();
        });
        ASSERT_TRUE(Done.WaitFor());
      };
      Report("a");
      Report("b");
      if (Slot == TSlot::csStatus)
        Thread->SetOnStatusMsg({});
      else
        Thread->SetOnDebugMsg({});
      Report("unheard");
      std::vector<std::string> Entries = Log.Entries();
      for (const std::string& Entry : Receiver.Log.Entries()) Entries.push_back(Entry);
      EXPECT_EQ(Entries, Case.Expected);
      // Without a debug callback the default reporter gets the debug
      // reports; status reports without a callback are dropped.
      std::vector<std::string> ByDefault;
      if (Slot == TSlot::csDebug) {
        if (Case.Expected.empty()) ByDefault = {"a", "b"};
        ByDefault.emplace_back("unheard");
      }
      EXPECT_EQ(Unheard.Reports(), ByDefault);
    }
  }
}

// A callable that, as it is destroyed, reads the callback it was held in
// and keeps a token alive until then.
class TReadsOnRelease {
 public:
  TReadsOnRelease(TSimpleThread* AThread, std::shared_ptr<int> AToken, TBaton* AReleased)
      : FThread(AThread), FToken(std::move(AToken)), FReleased(AReleased) {}
  TReadsOnRelease(TReadsOnRelease&& AOther) noexcept
      : FThread(std::exchange(AOther.FThread, nullptr)),
        FToken(std::move(AOther.FToken)),
        FReleased(AOther.FReleased) {}
  TReadsOnRelease(const TReadsOnRelease&) = delete;
  TReadsOnRelease& operator=(const TReadsOnRelease&) = delete;
  TReadsOnRelease& operator=(TReadsOnRelease&&) = delete;
  ~TReadsOnRelease() {
    if (FThread == nullptr) return;  // moved from
    // Were the old callback released under the thread's lock, this would
    // deadlock (the lock is not re-entrant).
    EXPECT_FALSE(FThread->OnStatusMsg().Assigned());
    FReleased->Notify();
  }
  void operator()(const std::string& /*AMsg*/) const {}

 private:
  TSimpleThread* FThread;
  std::shared_ptr<int> FToken;
  TBaton* FReleased;
};

// The thread keeps its own reference to a callable: it lives while it is
// set, and while a report that read it still runs, even once replaced; it
// is released by whoever drops the last reference, outside the lock.
TEST(SimpleThreadCallbackTest, ACallableLivesWhileSetOrRunningAndIsReleasedOutsideTheLock) {
  auto Thread = rtl::MakeThread<TSimpleThread>();
  TSimpleThread* Self = Thread.get();
  {
    auto Token = std::make_shared<int>(1);
    const std::weak_ptr<int> Watch = Token;
    TBaton Released;
    Thread->SetOnStatusMsg(TReadsOnRelease(Self, std::move(Token), &Released));
    EXPECT_FALSE(Watch.expired()) << "held while set";
    Thread->SetOnStatusMsg({});
    EXPECT_TRUE(Released.Notified()) << "released by the setter that replaced it";
    EXPECT_TRUE(Watch.expired());
  }
  {
    auto Token = std::make_shared<int>(1);
    const std::weak_ptr<int> Watch = Token;
    TBaton Inside, GoOn, Done;
    Thread->SetOnStatusMsg([&Inside, &GoOn, T = std::move(Token)](const std::string&) {
      Inside.Notify();
      EXPECT_TRUE(GoOn.WaitFor());
    });
    Thread->ExeProcInThread([&] {
      Self->ReportStatus("running");
      Done.Notify();
    });
    ASSERT_TRUE(Inside.WaitFor());
    Thread->SetOnStatusMsg({});
    EXPECT_FALSE(Watch.expired()) << "the running report still holds it";
    GoOn.Notify();
    ASSERT_TRUE(Done.WaitFor());
    EXPECT_TRUE(Watch.expired()) << "released by the report once it returned";
  }
}

// A job on a plain TSimpleThread (no subclass) reports its progress and
// sleeps until it is asked to stop.
TEST(SimpleThreadTest, AJobOnAPlainThreadReportsProgressAndStopsOnRequest) {
  TLog Progress;  // outlives the thread
  TBaton Sleeping, Stopped;
  auto Thread = rtl::MakeThread<TSimpleThread>();
  TSimpleThread* Self = Thread.get();
  Thread->SetOnStatusMsg([&Progress](const std::string& AMsg) { Progress.Add(AMsg); });
  Thread->ExeProcInThread([&, Self] {
    Self->ReportStatus("started");
    Sleeping.Notify();
    while (!Self->WaitStop()) Self->SleepUnlessStopped(60000);  // returns within a slice of the stop
    Self->ReportStatus("stopped");
    Stopped.Notify();
  });
  ASSERT_TRUE(Sleeping.WaitFor());
  Thread->StopThread();
  ASSERT_TRUE(Stopped.WaitFor());
  EXPECT_EQ(Progress.Entries(), (std::vector<std::string>{"started", "stopped"}));
}

}  // namespace
