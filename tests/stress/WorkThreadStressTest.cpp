// Stress test of TWorkThread under the interleaving shaker: create, start,
// stop and destroy the counting worker at random moments of its chain.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "StressSupport.h"
#include "TestSync.h"
#include "uWorkThread.h"

namespace {

using demo::TWorkStatus;
using demo::TWorkThread;
using stress::Scaled;
using stress::TSeeded;
using stress::TWatchdog;
using testsupport::TBaton;
using testsupport::YieldUntil;

// The worker's owner: answers every request with 1 (a 5 ms count) and
// counts what the worker reports.
struct TOwner {
  std::atomic<int> Needs{0};
  std::atomic<int> CountOvers{0};
  std::atomic<int> Sums{0};
  std::atomic<int> WrongSums{0};
  std::atomic<int> Stops{0};
  std::atomic<int> NeedsAtStop{-1};
  std::atomic<int> Asking{0};
  std::atomic<bool> Overlap{false};
  TBaton FirstNeed;
  TBaton Stopped;

  void OnWorkStatus(TWorkThread* Sender, TWorkStatus AStatus) {
    if (AStatus == TWorkStatus::wsNeedANum) {
      if (Asking.fetch_add(1) != 0) Overlap = true;
      Sender->Num = 1;
      ++Needs;
      FirstNeed.Notify();
      --Asking;
    } else if (AStatus == TWorkStatus::wsCountOver) {
      ++CountOvers;
    }
  }
  void OnStatusMsg(const std::string& AMsg) {
    if (AMsg == "线程停止!") {
      NeedsAtStop = Needs.load();
      ++Stops;
      Stopped.Notify();
    } else if (AMsg == "Sum:1") {
      ++Sums;
    } else {
      ++WrongSums;
    }
  }
};

enum class TWorkMoment : std::uint8_t {
  wIdle,           // never started
  wStartDestroy,   // freed right after StartThread
  wMidCount,       // freed while the chain counts
  wStopEndsChain,  // StopThread ends the chain; freed idle
  wStopThenStart,  // StopThread and StartThread in a row: the chain goes on
  wStartsRacing,   // StartThread from two threads while the chain runs: still one chain
  wCount
};

class WorkThreadLifecycleTest : public TSeeded {};

TEST_P(WorkThreadLifecycleTest, CyclesAtRandomMomentsEndCleanlyWithConsistentReports) {
  const int Cycles = Scaled(100, 30);
  TWatchdog Watchdog(Seed());
  for (int Cycle = 0; Cycle < Cycles; ++Cycle) {
    const auto Moment = static_cast<TWorkMoment>(Pick(static_cast<int>(TWorkMoment::wCount)));
    SCOPED_TRACE("cycle " + std::to_string(Cycle) + ", moment " + std::to_string(static_cast<int>(Moment)));
    Watchdog.Kick("work thread cycle");
    TOwner Owner;
    {
      auto Worker = rtl::MakeThread<TWorkThread>(false);
      Worker->OnWorkStatus = rtl::MethodOf<&TOwner::OnWorkStatus>(&Owner);
      Worker->SetOnStatusMsg(rtl::MethodOf<&TOwner::OnStatusMsg>(&Owner));
      switch (Moment) {
        case TWorkMoment::wIdle: break;
        case TWorkMoment::wStartDestroy: Worker->StartThread(); break;
        case TWorkMoment::wMidCount:
          Worker->StartThread();
          ASSERT_TRUE(Owner.FirstNeed.WaitFor());
          break;
        case TWorkMoment::wStopEndsChain: {
          Worker->StartThread();
          ASSERT_TRUE(Owner.FirstNeed.WaitFor());
          Worker->StopThread();
          ASSERT_TRUE(Owner.Stopped.WaitFor()) << "the stop request did not end the chain";
          break;
        }
        case TWorkMoment::wStopThenStart: {
          Worker->StartThread();
          ASSERT_TRUE(Owner.FirstNeed.WaitFor());
          Worker->StopThread();
          Worker->StartThread();
          const int Seen = Owner.Needs;
          ASSERT_TRUE(YieldUntil([&] { return Owner.Needs > Seen; })) << "the chain did not go on after StartThread";
          break;
        }
        case TWorkMoment::wStartsRacing: {
          Worker->StartThread();
          ASSERT_TRUE(Owner.FirstNeed.WaitFor());
          TWorkThread* Self = Worker.get();
          std::thread Other([Self] { Self->StartThread(); });
          Worker->StartThread();
          Other.join();
          const int Seen = Owner.Needs;
          ASSERT_TRUE(YieldUntil([&] { return Owner.Needs > Seen + 1; }));
          break;
        }
        case TWorkMoment::wCount: break;
      }
      Watchdog.Kick("work thread cycle: destroy");
    }  // freed here: stop, terminate, wait for the run under way
    EXPECT_FALSE(Owner.Overlap) << "two runs of the job overlapped";
    EXPECT_EQ(Owner.WrongSums, 0);
    // The run under way when freeing began finished its count: every
    // request was answered, counted and reported.
    EXPECT_EQ(Owner.Sums, Owner.Needs);
    EXPECT_EQ(Owner.CountOvers, Owner.Sums + Owner.Stops);
    // A stop followed by a start may end one chain and begin another, whose
    // run may then see the stop of the destruction.
    const bool TwoChains = Moment == TWorkMoment::wStopThenStart;
    EXPECT_LE(Owner.Stops, TwoChains ? 2 : 1) << "a chain reported its stop twice";
    if (Owner.Stops == 1 && !TwoChains) {
      EXPECT_EQ(Owner.NeedsAtStop, Owner.Needs) << "the chain went on after reporting its stop";
    }
    if (Moment == TWorkMoment::wIdle) {
      EXPECT_EQ(Owner.Needs, 0);
    }
    if (Moment == TWorkMoment::wStopEndsChain) {
      EXPECT_EQ(Owner.Stops, 1);
    }
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WorkThreadLifecycleTest, testing::ValuesIn(stress::Seeds()), stress::SeedName);

}  // namespace
