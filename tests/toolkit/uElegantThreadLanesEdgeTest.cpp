// The lane path at its edges: each case a fault the path once had, named
// above it; both paths must pass them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

#include "TestSync.h"
#include "toolkit/uElegantThread.h"
#include "toolkit/uSyncRecList.h"
#include "uRequestLanes.h"

namespace {

using testsupport::YieldUntil;
using toolkit::RequestPathInUse;
using toolkit::TElegantThread;
using toolkit::TRequestPath;
using toolkit::detail::TLaneSet;

bool OnLanes() {
  return RequestPathInUse().Path == TRequestPath::rpLanes;
}

// Once broken (lane cache lifetime): the senders' lane cache is a function-local
// thread_local (Cache() in uRequestLanes.cpp). A thread_local constructed
// before it is destroyed after it; when that one's destructor sends, Mine()
// walks the destroyed cache's vector (freed memory: the address sanitizer
// reports a heap-use-after-free), and may claim in a lane the cache's
// destructor has just orphaned, which the data thread may free meanwhile,
// or make a lane that nothing ever orphans. The shared path has no
// thread-local state, and such a send works there.
struct TSendAtExit {
  TElegantThread* Target = nullptr;
  std::atomic<int>* Ran = nullptr;
  TSendAtExit() = default;
  TSendAtExit(const TSendAtExit&) = delete;
  TSendAtExit& operator=(const TSendAtExit&) = delete;
  ~TSendAtExit() {
    if (Target != nullptr) Target->Synchronize([R = Ran] { R->fetch_add(1); });
  }
};

TEST(ElegantThreadLanesEdgeTest, ASendFromAThreadLocalDestroyedAfterTheLaneCacheRunsAndLeavesNoLane) {
  auto Thread = rtl::MakeThread<TElegantThread>(false);
  const std::size_t Before = TLaneSet::LiveLanes();
  std::atomic<int> Ran{0};
  std::thread Sender([&] {
    // Constructed before this thread's first send makes its lane cache, so
    // destroyed after that cache.
    thread_local TSendAtExit AtExit;
    AtExit.Target = Thread.get();
    AtExit.Ran = &Ran;
    Thread->Synchronize([&Ran] { Ran.fetch_add(1); });
  });
  Sender.join();
  EXPECT_EQ(Ran.load(), 2);
  Thread->Synchronize([] {});  // the data thread goes idle after it, and frees what is left
  EXPECT_TRUE(YieldUntil([&] { return TLaneSet::LiveLanes() <= Before + 1; }))
      << TLaneSet::LiveLanes() << " lanes alive, " << Before << " before";
}

// Once broken (idle mark not idempotent): on the shared path GoIdleIfEmpty on a
// reader already marked idle answers true; on the lanes it answers false
// (its compare-and-swap expects an empty activation word and finds the idle
// mark), so AwaitRequest then polls in Backoff until a request comes. A run
// of ProcessSyncRec while marked idle is reached when a wake-up lands during
// the run that went idle: after a hand-in of someone else's (or on a fresh
// thread, where no RepeatHandIn has written the slot yet), two senders both
// see !SlotHoldsRepeated(); the first one's wake starts run k, the second's
// WakeUp sets the event again during run k, run k takes both records and
// marks the reader idle, and run k+1 finds nothing and never sleeps. From
// then on each sender that clears the idle mark wakes the loop while it is
// polling, the event stays set when it goes idle, and the next run polls
// again: the data thread never sleeps once idle.
TEST(ElegantThreadLanesEdgeTest, GoingIdleAgainOnAnIdleEmptyListSaysIdle) {
  toolkit::TSyncRecList List;
  EXPECT_TRUE(List.GoIdleIfEmpty());
  EXPECT_TRUE(List.GoIdleIfEmpty()) << "a run that finds the reader already idle would poll instead of sleeping ("
                                    << (OnLanes() ? "lanes" : "shared") << " path)";
}

// The same fault end to end: the reader marked idle and asleep, a hand-in
// of someone else's in the slot (documented as misuse; its stated outcome
// is only that processing waits for the next send), then S1 claims (its
// claim clears the idle mark: it must wake the loop) and is held before it
// wakes it; S2's claim sees the slot not repeated and wakes the loop (run
// k); S1's wake-up then lands during run k, which takes both records and
// goes idle; the event is still set, run k+1 finds the reader marked idle
// and polls in Backoff instead of sleeping, and goes on polling after each
// later request. The data thread's context switches over an idle moment
// tell it (asleep: a few; polling: one per Backoff sleep of 50 us). The
// sleep below only gives the polling time to show; it orders nothing.
long SwitchesOfThisThread() {
  rusage Usage{};
  (void)getrusage(RUSAGE_THREAD, &Usage);
  return Usage.ru_nvcsw + Usage.ru_nivcsw;
}

TEST(ElegantThreadLanesEdgeTest, AWakeUpDuringTheRunThatGoesIdleLeavesTheDataThreadAsleep) {
  auto Thread = rtl::MakeThread<TElegantThread>(false);
  const std::size_t Before = TLaneSet::LiveLanes();
  // The reader goes idle: on the lanes, after it freed the lane of a sender
  // that has exited (its freeing comes just before the idle mark).
  testsupport::TBaton Exited, Ran;
  std::thread([&] { Thread->Queue([&] { (void)Exited.WaitFor(); }); }).join();
  Exited.Notify();
  ASSERT_TRUE(YieldUntil([&] { return TLaneSet::LiveLanes() <= Before; }));
  // A hand-in of someone else's takes the slot.
  Thread->ExeProcInThread(rtl::TClosure([&] { Ran.Notify(); }));
  ASSERT_TRUE(Ran.WaitFor());
  testsupport::TBaton S1Held, RunK;
  rtl::AtNextTestPoint(rtl::TTestPoint::tpRunStarted, [&] { RunK.Notify(); });
  std::thread S1([&] {
    rtl::AtNextTestPoint(
        rtl::TTestPoint::tpAfterClaim,
        [&] {
          S1Held.Notify();
          EXPECT_TRUE(RunK.WaitFor());
        },
        std::this_thread::get_id());
    Thread->Queue([] {});
  });
  ASSERT_TRUE(S1Held.WaitFor());
  std::thread([&] { Thread->Queue([] {}); }).join();
  S1.join();
  long Start = 0, End = 0;
  Thread->Synchronize([&] { Start = SwitchesOfThisThread(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // idle: see above
  Thread->Synchronize([&] { End = SwitchesOfThisThread(); });
  EXPECT_LT(End - Start, 100) << "context switches of the data thread while it had nothing to do ("
                              << (OnLanes() ? "lanes" : "shared") << " path)";
}

// Once broken (chunk read after hand-over): TLane::NextChunk links the fresh chunk
// (Next, release) and only then reads the old chunk's Units to see whether a
// skip fits. With no room for a skip (fewer than 2 units left) the reader,
// at that place already, follows Next at once and recycles the old chunk,
// freeing it when the lane holds a spare: the producer's read of Units is a
// read of freed memory, and should that memory be reused with a large
// value there, it writes a skip into it. The thread sanitizer reports the
// race (operator delete in Recycle against the read in NextChunk) while a
// few senders flood small records and the reader keeps up chunk by chunk
// (in 3 of 6 runs here under the tsan preset; never on the shared path).
TEST(ElegantThreadLanesEdgeTest, AFloodOfSmallRecordsAcrossChunkEnds) {
  constexpr int kSenders = 4;
  constexpr int kEach = 50000;
  auto Thread = rtl::MakeThread<TElegantThread>(false);
  std::atomic<int> Ran{0};
  std::vector<testsupport::TJoiningThread> Senders;
  for (int S = 0; S < kSenders; ++S) {
    Senders.emplace_back([&] {
      for (int I = 0; I < kEach; ++I) Thread->Queue([&Ran] { Ran.fetch_add(1, std::memory_order_relaxed); });
    });
  }
  for (testsupport::TJoiningThread& Sender : Senders) Sender.join();
  Thread->Synchronize([] {});
  EXPECT_EQ(Ran.load(), kSenders * kEach);
}

// Once broken (refusal not monotonic across lanes): a drain (and a close) marks
// the lanes one after another under the registry lock. Between two marks a
// send in a lane marked already is refused while a send in a lane not yet
// marked is accepted, even when that send began after the refused one had
// returned: "a send made after the drain began is refused" breaks across
// senders. On the shared path one word carries the mark, and a send that
// begins after a refused one is refused too. Here S1's lane is marked
// first, S2's last, with many lanes between to make the marking take a few
// microseconds; S2 sends as soon as S1 was refused. (No hold point exists
// inside the marking loop; the lanes between widen the window instead: on
// 15 CPUs 1 to 2 rounds of 20 failed in each of 4 runs, none on the shared
// path.)
TEST(ElegantThreadLanesEdgeTest, ASendBegunAfterARefusedOneIsRefusedToo) {
  constexpr int kRounds = 40;
  constexpr int kBetween = 1000;  // lanes marked between S1's and S2's
  // Threads that live through every round and make one lane in each round's
  // data thread, after S1's and before S2's.
  std::atomic<TElegantThread*> Target{nullptr};
  std::barrier Start(kBetween + 1), Made(kBetween + 1);
  std::vector<testsupport::TJoiningThread> Between;
  for (int I = 0; I < kBetween; ++I) {
    Between.emplace_back([&] {
      for (int Round = 0; Round < kRounds; ++Round) {
        Start.arrive_and_wait();
        Target.load()->Synchronize([] {});
        Made.arrive_and_wait();
      }
    });
  }
  int Accepted = 0;
  for (int Round = 0; Round < kRounds; ++Round) {
    auto Thread = rtl::MakeThread<TElegantThread>(false);
    std::latch FirstReady(1), SecondReady(1), Go(1);
    std::atomic<bool> Refused{false}, LateAccepted{false};
    testsupport::TJoiningThread S1([&] {
      Thread->Synchronize([] {});  // the first lane made
      FirstReady.count_down();
      Go.wait();
      for (;;) {
        try {
          Thread->Queue([] {});
        } catch (const toolkit::ESyncFailure&) {
          break;
        }
      }
      Refused.store(true, std::memory_order_release);
    });
    FirstReady.wait();
    Target.store(Thread.get());
    Start.arrive_and_wait();
    Made.arrive_and_wait();  // every lane between made before S2's
    testsupport::TJoiningThread S2([&] {
      Thread->Synchronize([] {});  // the last lane made
      SecondReady.count_down();
      while (!Refused.load(std::memory_order_acquire)) {
      }
      try {
        Thread->Queue([] {});  // begins after S1's send was refused
        LateAccepted.store(true);
      } catch (const toolkit::ESyncFailure&) {
      }
    });
    SecondReady.wait();
    Go.count_down();
    (void)Thread->Drain();
    S1.join();
    S2.join();
    if (LateAccepted.load()) ++Accepted;
  }
  EXPECT_EQ(Accepted, 0) << "rounds (of " << kRounds << ") where a send begun after a refused one was accepted";
}

}  // namespace
