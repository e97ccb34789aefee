// Review of the lane path: cases that show faults found in review. Each test
// names the fault it shows; on the shared path each passes.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// FAULT (lane cache lifetime): the senders' lane cache is a function-local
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

TEST(ElegantThreadLanesReviewTest, ASendFromAThreadLocalDestroyedAfterTheLaneCacheRunsAndLeavesNoLane) {
  auto Thread = rtl::MakeThread<TElegantThread>(false);
  const std::size_t Before = TLaneSet::LiveLanesForTesting();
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
  EXPECT_TRUE(YieldUntil([&] { return TLaneSet::LiveLanesForTesting() <= Before + 1; }))
      << TLaneSet::LiveLanesForTesting() << " lanes alive, " << Before << " before";
}

// FAULT (idle mark not idempotent): on the shared path GoIdleIfEmpty on a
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
TEST(ElegantThreadLanesReviewTest, GoingIdleAgainOnAnIdleEmptyListSaysIdle) {
  toolkit::TSyncRecList List;
  EXPECT_TRUE(List.GoIdleIfEmpty());
  EXPECT_TRUE(List.GoIdleIfEmpty()) << "a run that finds the reader already idle would poll instead of sleeping ("
                                    << (OnLanes() ? "lanes" : "shared") << " path)";
}

}  // namespace
