/*
 * Drives a worker thread through its callbacks and compares the ordered log of what it raised with
 * an exact expected list. An owner object answers requests for a number, records sums and status
 * changes, and lets a test hook act on the worker's own thread at a chosen moment. The tests that
 * use it follow one order: prepare the numbers and hook, create the worker, start it, wait for the
 * last expected event, free the worker, then read the log. Freeing joins the thread, so nothing is
 * still being appended when the log is read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TestReceiver.h"
#include "TestSync.h"
#include "uWorkThread.h"

namespace {

using demo::TWorkStatus;
using demo::TWorkThread;
using testsupport::ElapsedMs;
using testsupport::TBaton;
using testsupport::TLog;
using testsupport::TReceiver;

// An owner for one worker. It logs every status and message in the order
// the worker raised them and answers wsNeedANum from a list of numbers (0
// once the list is used up). AOnStatus, if set, runs on the worker after
// each entry is logged.
class TOwner {
 public:
  std::vector<std::int32_t> Numbers;
  std::function<void(TWorkThread&, TWorkStatus)> OnStatus;
  TLog Log;
  // Atomic because the worker increments them while the test thread polls them.
  std::atomic<int> Asked{0}, Over{0};

  // The handlers are bound to this object by pointer, so the owner must outlive the worker. Tests
  // declare it first, so that the worker is destroyed before it even when an assertion returns
  // early.
  rtl::TThreadPtr<TWorkThread> NewWorker() {
    auto Worker = rtl::MakeThread<TWorkThread>(false);
    Worker->OnWorkStatus = rtl::MethodOf<&TOwner::DoOnWorkStatus>(this);
    Worker->SetOnStatusMsg(rtl::MethodOf<&TOwner::DoOnStatusMsg>(this));
    return Worker;
  }

  void DoOnWorkStatus(TWorkThread* Sender, TWorkStatus AStatus) {
    if (AStatus == TWorkStatus::wsNeedANum) {
      // The old value is the index, so during the first request the hook already sees Asked == 1.
      const int Index = Asked++;
      Sender->Num = Index < static_cast<int>(Numbers.size()) ? Numbers[Index] : 0;
      Log.Add("need");
    } else if (AStatus == TWorkStatus::wsCountOver) {
      // Counted before the hook runs, so a hook testing Over == 2 acts within the second report
      // itself.
      ++Over;
      Log.Add("over");
    }
    if (OnStatus) OnStatus(*Sender, AStatus);
  }
  void DoOnStatusMsg(const std::string& AMsg) { Log.Add(AMsg); }
};

TEST(WorkThreadTest, ReportsAJobExceptionWithItsClassNameAndGoesOn) {
  auto Worker = rtl::MakeThread<TWorkThread>(false);
  TReceiver Debug;
  Worker->SetOnDebugMsg(Debug.Callback());
  Worker->ExeProcInThread([] { throw rtl::Exception("M"); });
  ASSERT_TRUE(Debug.Got.WaitFor());
  EXPECT_EQ(Debug.Log.Entries(),
            std::vector<std::string>{"ClassName:TWorkThread\r\nTagID:0\r\nParam:0\r\nErrMsg:M\r\n"});
  // A second job that runs shows that the exception ended only its own job, not the thread.
  TBaton Next;
  Worker->ExeProcInThread([&] { Next.Notify(); });
  EXPECT_TRUE(Next.WaitFor());
}

TEST(WorkThreadTest, CountsTheNumberReportsTheSumAndAsksAgain) {
  TOwner Owner;
  Owner.Numbers = {3, 10};
  TBaton TwoCounted;
  Owner.OnStatus = [&](TWorkThread& Self, TWorkStatus AStatus) {
    // Stopping inside the second report, before the worker can ask again, keeps a third "need" out
    // of the log.
    if (AStatus == TWorkStatus::wsCountOver && Owner.Over == 2) {
      Self.StopThread();
      TwoCounted.Notify();
    }
  };
  auto Worker = Owner.NewWorker();
  Worker->StartThread();
  ASSERT_TRUE(TwoCounted.WaitFor());
  // The third "over" follows the stop message. Freeing earlier could set the terminated flag
  // before the run that reports the stop, and that run would then be skipped.
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Owner.Over == 3; }));
  Worker.reset();
  EXPECT_EQ(Owner.Log.Entries(),
            (std::vector<std::string>{"need", "Sum:6", "over", "need", "Sum:55", "over", "线程停止!", "over"}));
}

TEST(WorkThreadTest, WithoutAnOwnerItNeverCountsAndStopsWhenAsked) {
  TReceiver Messages;
  auto Worker = rtl::MakeThread<TWorkThread>(false);
  Worker->SetOnStatusMsg(Messages.Callback());
  Worker->StartThread();
  Worker->StopThread();
  ASSERT_TRUE(Messages.Got.WaitFor());
  EXPECT_EQ(Messages.Log.Entries(), std::vector<std::string>{"线程停止!"});
  EXPECT_EQ(Worker->Sum.load(), 0);
}

TEST(WorkThreadTest, WithoutANumberItWaitsOverAHundredMsBetweenRequests) {
  TOwner Owner;                                             // no numbers: every answer is 0
  std::vector<std::chrono::steady_clock::time_point> Asks;  // only the worker appends
  TBaton ThreeAsks;
  // The third request is answered with 0 like the others, so no count follows it and the single
  // "over" belongs to the stop.
  Owner.OnStatus = [&](TWorkThread& Self, TWorkStatus AStatus) {
    if (AStatus != TWorkStatus::wsNeedANum) return;
    Asks.push_back(std::chrono::steady_clock::now());
    if (Asks.size() == 3) {
      Self.StopThread();
      ThreeAsks.Notify();
    }
  };
  auto Worker = Owner.NewWorker();
  Worker->StartThread();
  ASSERT_TRUE(ThreeAsks.WaitFor());
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Owner.Over == 1; }));
  Worker.reset();
  // Three requests give two gaps. The upper bound adds 500 ms of slack for a loaded machine.
  for (std::size_t I = 1; I < Asks.size(); ++I) {
    const auto Gap = std::chrono::duration_cast<std::chrono::milliseconds>(Asks[I] - Asks[I - 1]).count();
    EXPECT_GE(Gap, 100);
    EXPECT_LT(Gap, 150 + 500);
  }
  EXPECT_EQ(Owner.Log.Entries(), (std::vector<std::string>{"need", "need", "need", "线程停止!", "over"}));
}

TEST(WorkThreadTest, AStopDuringACountLetsTheCountFinish) {
  TOwner Owner;
  Owner.Numbers = {20};
  TBaton Counting;
  Owner.OnStatus = [&](TWorkThread&, TWorkStatus AStatus) {
    if (AStatus == TWorkStatus::wsNeedANum) Counting.Notify();
  };
  auto Worker = Owner.NewWorker();
  Worker->StartThread();
  ASSERT_TRUE(Counting.WaitFor());
  Worker->StopThread();  // the count of 20 (at least 100 ms) is under way or about to be
  // The first "over" ends the count, 20 * 21 / 2 = 210, and the second follows the stop report.
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Owner.Over == 2; }));
  Worker.reset();
  EXPECT_EQ(Owner.Log.Entries(), (std::vector<std::string>{"need", "Sum:210", "over", "线程停止!", "over"}));
}

TEST(WorkThreadTest, AStopDuringTheWaitEndsItWithinASlice) {
  TOwner Owner;
  TBaton Waiting;
  Owner.OnStatus = [&](TWorkThread&, TWorkStatus AStatus) {
    if (AStatus == TWorkStatus::wsNeedANum) Waiting.Notify();
  };
  auto Worker = Owner.NewWorker();
  Worker->StartThread();
  ASSERT_TRUE(Waiting.WaitFor());
  // Taken before the stop request, so the measured time covers the whole reaction to it.
  const auto Start = std::chrono::steady_clock::now();
  Worker->StopThread();
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Owner.Over == 1; }));
  EXPECT_LT(ElapsedMs(Start), 100 + 500) << "at most one 50 ms slice after the stop, plus slack";
  Worker.reset();
  EXPECT_EQ(Owner.Log.Entries(), (std::vector<std::string>{"need", "线程停止!", "over"}));
}

TEST(WorkThreadTest, StopThenStartBeforeTheNextRunCancelsTheStop) {
  TOwner Owner;
  // The 2 gives Sum:3, the 0 gives a request with no count after it, and the 1 gives Sum:1. The
  // third number is therefore finished at the second "over", which is what the hook tests for.
  Owner.Numbers = {2, 0, 1};
  TBaton ThirdCounted;
  Owner.OnStatus = [&](TWorkThread& Self, TWorkStatus AStatus) {
    if (AStatus == TWorkStatus::wsNeedANum && Owner.Asked == 1) {
      Self.StopThread();
      Self.StartThread();  // also a hand-in while the job runs: collapses with the job's own
    }
    if (AStatus == TWorkStatus::wsCountOver && Owner.Over == 2) {
      Self.StopThread();
      ThirdCounted.Notify();
    }
  };
  auto Worker = Owner.NewWorker();
  Worker->StartThread();
  ASSERT_TRUE(ThirdCounted.WaitFor());
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Owner.Over == 3; }));
  Worker.reset();
  EXPECT_EQ(Owner.Log.Entries(),
            (std::vector<std::string>{"need", "Sum:3", "over", "need", "need", "Sum:1", "over", "线程停止!", "over"}));
}

TEST(WorkThreadTest, CountSumReadsNumOnceAtTheStart) {
  TOwner Owner;
  Owner.Numbers = {10};
  TBaton Asked;
  Owner.OnStatus = [&](TWorkThread& Self, TWorkStatus AStatus) {
    if (AStatus == TWorkStatus::wsNeedANum && Owner.Asked == 1) Asked.Notify();
    if (AStatus == TWorkStatus::wsCountOver) Self.StopThread();
  };
  auto Worker = Owner.NewWorker();
  Worker->StartThread();
  ASSERT_TRUE(Asked.WaitFor());
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Worker->Sum.load() > 0; }));  // the count has begun
  // Written while the count of 10 is under way. The sum must stay 10 * 11 / 2 = 55; a limit read
  // again in the loop would carry the count past 10.
  Worker->Num = 1000;
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Owner.Over == 2; }));
  Worker.reset();
  EXPECT_EQ(Owner.Log.Entries(), (std::vector<std::string>{"need", "Sum:55", "over", "线程停止!", "over"}));
}

TEST(WorkThreadTest, FreedWhileRunningFinishesTheRunAndMakesNoOther) {
  TOwner Owner;
  Owner.Numbers = {4};
  TBaton Counting;
  Owner.OnStatus = [&](TWorkThread& Self, TWorkStatus AStatus) {
    if (AStatus == TWorkStatus::wsNeedANum) Counting.Notify();
    // Hold the run's end until freeing has set the terminated flag, so the
    // next run is known not to start.
    if (AStatus == TWorkStatus::wsCountOver) {
      ASSERT_TRUE(testsupport::YieldUntil([&] { return Self.Terminated(); }));
    }
  };
  auto Worker = Owner.NewWorker();
  Worker->StartThread();
  ASSERT_TRUE(Counting.WaitFor());
  // Blocks until the worker ends. It sets the flag that the hook is waiting for, so the held run
  // can finish with 4 * 5 / 2 = 10.
  Worker.reset();
  EXPECT_EQ(Owner.Log.Entries(), (std::vector<std::string>{"need", "Sum:10", "over"}))
      << "no stop report: the run after the terminated flag is not made";
}

}  // namespace
