// Stress tests of TSimpleThread under the interleaving shaker: hand-in
// storms, create/start/destroy cycles at random moments, and jobs and
// callbacks that throw.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "StressSupport.h"
#include "TestSync.h"
#include "toolkit/uSimpleThread.h"

namespace {

using stress::Scaled;
using stress::TSeeded;
using stress::TWatchdog;
using testsupport::TBaton;
using testsupport::YieldUntil;
using toolkit::TSimpleThread;

// What a probe's hooks saw; lives longer than the probe.
struct THookCounts {
  std::atomic<int> Begins{0};
  std::atomic<int> Ends{0};
  std::atomic<int> Exceptions{0};
  std::atomic<bool> ThrowInDoOnException{false};
};

class TProbe : public TSimpleThread {
 public:
  TProbe(bool AAllowedActiveX, THookCounts* ACounts) : TSimpleThread(AAllowedActiveX), FCounts(ACounts) {}
  using TSimpleThread::DoStatusMsg;
  using TSimpleThread::TerminateAndWait;

 protected:
  ~TProbe() override = default;
  void DoOnThreadBegin() override { ++FCounts->Begins; }
  void DoOnThreadEnd() override { ++FCounts->Ends; }
  void DoOnException(const std::exception&) override {
    ++FCounts->Exceptions;
    if (FCounts->ThrowInDoOnException) throw std::runtime_error("DoOnException failed");
  }

 private:
  THookCounts* const FCounts;
};

// ---------------------------------------------------------------------------
// Hand-in storm: several threads and the job itself hand the job in, round
// after round. After each round the last hand-in must have been followed by
// a run that started after it, runs never overlap, and every run is paid
// for by a hand-in.

class TStorm {
 public:
  TSimpleThread* Thread = nullptr;
  // Hand-ins begun; every hand-in counts itself before it is made.
  std::atomic<std::uint64_t> Requested{0};
  // Requested as the latest run saw it when it started. Written by the jobs only.
  std::atomic<std::uint64_t> SeenAtStart{0};
  std::atomic<std::uint64_t> Runs{0};
  // How often the job still hands itself in. Written by the jobs only.
  std::atomic<int> SelfLeft{0};
  std::atomic<int> Inside{0};
  std::atomic<bool> Overlap{false};
  std::atomic<bool> WrongThread{false};

  void Job() {
    if (Inside.fetch_add(1) != 0) Overlap = true;
    if (rtl::TThread::CurrentThread() != Thread) WrongThread = true;
    ++Runs;
    SeenAtStart.store(Requested.load());
    if (const int Left = SelfLeft.load(); Left > 0) {
      ++Requested;  // counted before SelfLeft drops, so a watcher that sees 0 sees this hand-in too
      SelfLeft.store(Left - 1);
      HandIn(Left % 2 == 0);
    }
    --Inside;
  }

  // A hand-in of the job, as a method or as a closure.
  void HandIn(bool AAsMethod) {
    if (AAsMethod)
      Thread->ExeProcInThread(rtl::MethodOf<&TStorm::Job>(this));
    else
      Thread->ExeProcInThread([this] { Job(); });
  }
};

class HandInStormTest : public TSeeded {};

TEST_P(HandInStormTest, TheLastHandInAlwaysRunsAndRunsNeverOverlap) {
  constexpr int kSenders = 3;
  const int Rounds = Scaled(200, 60);
  constexpr int kHandInsPerSender = 30;
  TWatchdog Watchdog(Seed());
  THookCounts Counts;
  TStorm Storm;
  auto Thread = rtl::MakeThread<TProbe>(false, &Counts);
  Storm.Thread = Thread.get();

  for (int Round = 0; Round < Rounds; ++Round) {
    Watchdog.Kick("storm round");
    // The job's own budget for this round, set on the worker so that only
    // jobs ever write it.
    const int Budget = Pick(6);
    TBaton BudgetSet;
    ++Storm.Requested;
    Thread->ExeProcInThread([&] {
      Storm.SelfLeft.store(Budget);
      BudgetSet.Notify();
    });
    ASSERT_TRUE(BudgetSet.WaitFor()) << "round " << Round << ": the budget job never ran";

    std::latch Go(kSenders);
    std::vector<std::thread> Senders;
    for (int S = 0; S < kSenders; ++S) {
      const int Pattern = Pick(1 << 16);
      Senders.emplace_back([&, Pattern] {
        Go.arrive_and_wait();
        for (int I = 0; I < kHandInsPerSender; ++I) {
          ++Storm.Requested;
          Storm.HandIn(((Pattern >> (I % 16)) & 1) != 0);
        }
      });
    }
    for (auto& Sender : Senders) Sender.join();
    // Every hand-in has returned. No lost wake-up: some run starts after the
    // last one, and sees every hand-in counted.
    ASSERT_TRUE(YieldUntil([&] { return Storm.SelfLeft == 0 && Storm.SeenAtStart == Storm.Requested; }))
        << "round " << Round << ": a hand-in was never followed by a run (requested " << Storm.Requested
        << ", latest run saw " << Storm.SeenAtStart << ")";
  }
  EXPECT_FALSE(Storm.Overlap) << "two runs overlapped";
  EXPECT_FALSE(Storm.WrongThread) << "a job ran on another thread than the worker";
  // The budget jobs are runs too: Runs counts only the storm's job.
  EXPECT_LE(Storm.Runs + Rounds, Storm.Requested) << "a run was not paid for by a hand-in";
  EXPECT_GT(Storm.Runs, 0u);
  Watchdog.Kick("destroy after storm");
  Thread.reset();
  EXPECT_EQ(Counts.Begins, 1);
  EXPECT_EQ(Counts.Ends, 1);
}

INSTANTIATE_TEST_SUITE_P(Seeds, HandInStormTest, testing::ValuesIn(stress::Seeds()), stress::SeedName);

// ---------------------------------------------------------------------------
// Lifecycle: create, start, use and destroy at random moments, one case per
// moment.

// What one cycle gives its moment: fresh hook counts, a count of the jobs
// that ran, and a token that every closure handed in holds a copy of (once
// the thread is freed only the cycle's own is left).
struct TCycle {
  THookCounts Counts;
  std::atomic<int> Runs{0};
  std::shared_ptr<int> Token = std::make_shared<int>(0);
};

class SimpleThreadLifecycleTest : public TSeeded {
 protected:
  // Runs AMoment cycle after cycle; each frees its thread before it returns.
  // After each: no closure is held any more, and the loop ended through the
  // terminated flag if its body began.
  template <typename F>
  void RunCycles(const char* APhase, F AMoment) {
    const int Cycles = Scaled(45, 18);
    TWatchdog Watchdog(Seed());
    for (int Cycle = 0; Cycle < Cycles; ++Cycle) {
      SCOPED_TRACE("cycle " + std::to_string(Cycle));
      Watchdog.Kick(APhase);
      TCycle C;
      AMoment(C);
      EXPECT_EQ(C.Token.use_count(), 1) << "a freed thread still holds a closure";
      EXPECT_EQ(C.Counts.Ends, C.Counts.Begins) << "the loop did not end through the terminated flag";
      if (HasFailure()) return;
    }
  }
};

// Built suspended, freed without starting.
TEST_P(SimpleThreadLifecycleTest, NeverStartedRunsNoBody) {
  RunCycles("never started", [](TCycle& C) {
    {
      auto Thread = rtl::MakeSuspendedThread<TProbe>(false, &C.Counts);
      Thread->ExeProcInThread([Token = C.Token, &C] { ++C.Runs; });
    }
    EXPECT_EQ(C.Counts.Begins, 0) << "the body of a thread never started ran";
    EXPECT_EQ(C.Runs, 0);
  });
}

// Freed without a hand-in: after its body began, or at once (then the body
// may be skipped).
TEST_P(SimpleThreadLifecycleTest, IdleEndsCleanly) {
  RunCycles("idle", [this](TCycle& C) {
    const bool AwaitBody = Pick(2) == 0;
    {
      auto Thread = rtl::MakeThread<TProbe>(false, &C.Counts);
      if (AwaitBody) {
        ASSERT_TRUE(YieldUntil([&] { return C.Counts.Begins == 1; }));
      }
    }
    if (AwaitBody) {
      EXPECT_EQ(C.Counts.Begins, 1);
    }
  });
}

// Freed once a job has run.
TEST_P(SimpleThreadLifecycleTest, AfterARunEndsCleanly) {
  RunCycles("after a run", [](TCycle& C) {
    {
      auto Thread = rtl::MakeThread<TProbe>(false, &C.Counts);
      TBaton Ran;
      Thread->ExeProcInThread([Token = C.Token, &C, &Ran] {
        ++C.Runs;
        Ran.Notify();
      });
      ASSERT_TRUE(Ran.WaitFor());
    }
    EXPECT_EQ(C.Counts.Begins, 1);
  });
}

// Freed while a job runs; the job hands itself in on its way out.
TEST_P(SimpleThreadLifecycleTest, MidJobWaitsForTheJob) {
  RunCycles("mid-job", [](TCycle& C) {
    auto Thread = rtl::MakeThread<TProbe>(false, &C.Counts);
    TProbe* Self = Thread.get();
    TBaton Running;
    std::atomic<bool> SawStop{false}, Finished{false};
    Thread->ExeProcInThread([Token = C.Token, Self, &C, &Running, &SawStop, &Finished] {
      if (++C.Runs > 1) return;  // a run that slipped in before the terminate: nothing more to do
      Running.Notify();
      SawStop = YieldUntil([Self] { return Self->WaitStop(); });
      Self->ExeProcInThread([Token, &C] { ++C.Runs; });  // hands in while being destroyed
      Finished = true;
    });
    ASSERT_TRUE(Running.WaitFor());
    Thread.reset();  // waits for the job, which waits for the stop request
    EXPECT_TRUE(SawStop) << "freeing did not ask the running job to stop";
    EXPECT_TRUE(Finished) << "freeing returned before the running job";
    EXPECT_EQ(C.Counts.Begins, 1);
  });
}

// Terminated while other threads hand jobs in.
TEST_P(SimpleThreadLifecycleTest, TerminatedDuringABurstRunsNothingAfter) {
  RunCycles("during a burst", [](TCycle& C) {
    {
      auto Thread = rtl::MakeThread<TProbe>(false, &C.Counts);
      TProbe* Self = Thread.get();
      std::atomic<bool> Joined{false}, RanAfterJoin{false}, StopSending{false};
      TBaton FirstRun;
      auto Job = [Token = C.Token, Self, &C, &Joined, &RanAfterJoin, &FirstRun] {
        if (Joined) RanAfterJoin = true;
        if (++C.Runs % 3 != 0) Self->ExeProcInThread([Token, &C] { ++C.Runs; });  // and the job itself
        FirstRun.Notify();
      };
      std::vector<std::thread> Senders;
      for (int S = 0; S < 2; ++S)
        Senders.emplace_back([&] {
          for (int I = 0; I < 1000 && !StopSending; ++I) Self->ExeProcInThread(Job);
        });
      ASSERT_TRUE(FirstRun.WaitFor());
      Self->TerminateAndWait();  // the senders go on meanwhile
      Joined = true;
      StopSending = true;
      for (auto& Sender : Senders) Sender.join();
      EXPECT_FALSE(RanAfterJoin) << "a job ran after TerminateAndWait returned";
    }
    EXPECT_EQ(C.Counts.Begins, 1);
  });
}

// Terminate alone, then a hand-in that must not run.
TEST_P(SimpleThreadLifecycleTest, HandInAfterTerminateNeverRuns) {
  RunCycles("terminate, then hand in", [](TCycle& C) {
    {
      auto Thread = rtl::MakeThread<TProbe>(false, &C.Counts);
      ASSERT_TRUE(YieldUntil([&] { return C.Counts.Begins == 1; }));
      Thread->Terminate();
      Thread->ExeProcInThread([Token = C.Token, &C] { ++C.Runs; });
      ASSERT_TRUE(YieldUntil([&] { return Thread->Finished(); })) << "the hand-in did not end the loop";
    }
    EXPECT_EQ(C.Runs, 0) << "the job handed in after Terminate ran";
  });
}

INSTANTIATE_TEST_SUITE_P(Seeds, SimpleThreadLifecycleTest, testing::ValuesIn(stress::Seeds()), stress::SeedName);

// ---------------------------------------------------------------------------
// Failures: sequences of jobs, some throwing std::exceptions (reported,
// survived), some throwing other objects or failing inside the report
// (the loop ends; jobs handed in later never run; freeing still completes).

enum class TJobKind : std::uint8_t {
  jkNormal,
  jkStdException,            // std::runtime_error: reported, survived
  jkRtlException,            // rtl::Exception: reported, survived
  jkThrowingStatusCallback,  // the job's status callback throws: reported, survived
  jkOtherObject,             // throws an int: ends the loop
  jkOtherClass,              // throws an object of a class not derived from std::exception: ends the loop
  jkThrowingDebugCallback,   // the report itself throws: ends the loop
  jkThrowingHook,            // DoOnException throws: ends the loop
  jkCount
};

constexpr bool EndsTheLoop(TJobKind AKind) {
  return AKind >= TJobKind::jkOtherObject;
}

struct TNotAnException {
  int Code;
};

// Receives the reports; may be told to throw after recording one.
struct TReportSink {
  std::atomic<int> Count{0};
  std::atomic<bool> Throw{false};
  testsupport::TLog Log;
  void OnMsg(const std::string& AMsg) {
    Log.Add(AMsg);
    ++Count;
    if (Throw) throw std::runtime_error("the debug callback failed");
  }
  void OnStatus(const std::string&) { throw rtl::Exception("the status callback failed"); }
};

class SimpleThreadFailureTest : public TSeeded {};

TEST_P(SimpleThreadFailureTest, ThrowingJobsAreReportedAndSurvivedOrEndTheLoop) {
  const int Cycles = Scaled(120, 60);
  TWatchdog Watchdog(Seed());
  for (int Cycle = 0; Cycle < Cycles; ++Cycle) {
    Watchdog.Kick("failure cycle");
    THookCounts Counts;
    TReportSink Sink;
    auto Thread = rtl::MakeThread<TProbe>(false, &Counts);
    TProbe* Self = Thread.get();
    Thread->SetOnDebugMsg(rtl::MethodOf<&TReportSink::OnMsg>(&Sink));
    Thread->SetOnStatusMsg(rtl::MethodOf<&TReportSink::OnStatus>(&Sink));
    std::atomic<int> Finished{0};  // normal jobs that ran
    int Normals = 0;               // normal jobs handed in
    int Reports = 0;               // reports of survived exceptions
    TJobKind Last = TJobKind::jkNormal;
    std::string Trace;
    const int Jobs = 1 + Pick(5);
    for (int J = 0; J < Jobs && !EndsTheLoop(Last); ++J) {
      const auto Kind = static_cast<TJobKind>(Pick(static_cast<int>(TJobKind::jkCount)));
      Last = Kind;
      Trace += std::to_string(static_cast<int>(Kind)) + " ";
      const std::string Message = "failure " + std::to_string(J);
      // The job itself arms the failing callback or hook: armed from here,
      // the report of the job before, which may still be on its way after
      // its count was seen, could fail instead.
      Thread->ExeProcInThread([Kind, Message, Self, &Finished, &Sink, &Counts] {
        switch (Kind) {
          case TJobKind::jkNormal: ++Finished; return;
          case TJobKind::jkThrowingDebugCallback: Sink.Throw = true; throw std::runtime_error(Message);
          case TJobKind::jkThrowingHook: Counts.ThrowInDoOnException = true; throw std::runtime_error(Message);
          case TJobKind::jkStdException: throw std::runtime_error(Message);
          case TJobKind::jkRtlException: throw rtl::Exception(Message);
          case TJobKind::jkThrowingStatusCallback: Self->DoStatusMsg(Message); return;
          case TJobKind::jkOtherObject: throw 42;
          case TJobKind::jkOtherClass: throw TNotAnException{7};
          case TJobKind::jkCount: return;
        }
      });
      if (Kind == TJobKind::jkNormal) {
        ++Normals;
        ASSERT_TRUE(YieldUntil([&] { return Finished == Normals; })) << Trace;
      } else if (!EndsTheLoop(Kind)) {
        ++Reports;
        ASSERT_TRUE(YieldUntil([&] { return Sink.Count == Reports; })) << Trace;
        const std::string Expected =
            Kind == TJobKind::jkThrowingStatusCallback ? "the status callback failed" : Message;
        const std::string Report = Sink.Log.Entries().back();
        EXPECT_EQ(Report.rfind("ClassName:", 0), 0u) << Report;
        EXPECT_NE(Report.find("\r\nErrMsg:" + Expected + "\r\n"), std::string::npos) << Report;
      } else {
        ASSERT_TRUE(YieldUntil([&] { return Thread->Finished(); })) << "the loop did not end: " << Trace;
      }
    }
    const bool Ended = EndsTheLoop(Last);
    if (Ended) {
      // What ended the loop is kept; a job handed in now never runs.
      std::string Fatal = "nothing";
      try {
        if (auto E = Thread->FatalException()) std::rethrow_exception(E);
      } catch (const std::exception& E) {
        Fatal = E.what();
      } catch (int) {
        Fatal = "int";
      } catch (const TNotAnException&) {
        Fatal = "other class";
      }
      const char* Expected = Last == TJobKind::jkOtherObject             ? "int"
                             : Last == TJobKind::jkOtherClass            ? "other class"
                             : Last == TJobKind::jkThrowingDebugCallback ? "the debug callback failed"
                                                                         : "DoOnException failed";
      EXPECT_EQ(Fatal, Expected) << Trace;
      Thread->ExeProcInThread([&Finished] { ++Finished; });
    }
    Watchdog.Kick("failure cycle: destroy");
    Thread.reset();
    EXPECT_EQ(Finished, Normals) << "a job ran after the loop had ended: " << Trace;
    // A report that failed, or whose hook failed, was still delivered.
    const bool LastReported = Last == TJobKind::jkThrowingDebugCallback || Last == TJobKind::jkThrowingHook;
    EXPECT_EQ(Sink.Count, Reports + (LastReported ? 1 : 0)) << Trace;
    EXPECT_EQ(Counts.Exceptions, Reports + (Last == TJobKind::jkThrowingHook ? 1 : 0)) << Trace;
    EXPECT_EQ(Counts.Ends, Ended ? 0 : 1)
        << "DoOnThreadEnd runs only when the loop ends through the terminated flag: " << Trace;
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, SimpleThreadFailureTest, testing::ValuesIn(stress::Seeds()), stress::SeedName);

}  // namespace
