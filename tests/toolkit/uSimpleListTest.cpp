/*
 * Checks a list that owns its items and the way its lock works with the standard guards. A probe
 * subclass writes frees and removals to a log declared outside the list, so a test can still read
 * the log after the list is destroyed. The first tests compare that log, the contents and the
 * cursor after pops, clears and destruction. The later ones take the lock from two threads, using
 * batons to learn how far the other thread has got. Two templates then run the same guard and
 * deadlock checks on the list and on the monitor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestSync.h"
#include "rtl/SyncObjs.h"
#include "toolkit/uSimpleList.h"

namespace {

using testsupport::FreeForOthers;
using testsupport::TBaton;

// A list of owned items (ints; 0 is the empty value) that logs FreeItem as
// "free:x" and removals as "-x" into a log that outlives it, and frees its
// items at destruction the documented way.
class TProbeList : public toolkit::TSimpleList<int> {
 public:
  explicit TProbeList(std::vector<std::string>& ALog) : FLog(ALog) {}
  // The call has to be made here: once this destructor has finished, virtual calls no longer reach
  // the overrides below, and nothing would be logged.
  ~TProbeList() override { ClearAndFreeAllItems(); }

  using TSimpleList::FreeAllItems;
  void SetNeedFreeItem(bool AValue) { FNeedFreeItem = AValue; }

 protected:
  void FreeItem(int Item) override { FLog.push_back("free:" + std::to_string(Item)); }
  void Notify(const int& Item, rtl::TCollectionNotification Action) override {
    // Only removals are logged, so adding items leaves the log empty and the tests need not clear
    // it after filling a list.
    if (Action == rtl::TCollectionNotification::cnRemoved) FLog.push_back("-" + std::to_string(Item));
  }

 private:
  std::vector<std::string>& FLog;
};

std::vector<int> Contents(const TProbeList& AList) {
  return {AList.begin(), AList.end()};
}

TEST(SimpleListTest, PopsHandItemsOutAndIgnoreIndicesOutsideTheList) {
  struct TCase {
    const char* Name;
    std::vector<int> Items;
    std::function<int(TProbeList&)> Pop;
    int Expected;
    std::vector<int> Left;
  };
  const TCase Cases[] = {
      {"PopFirst on empty", {}, [](TProbeList& L) { return L.PopFirst(); }, 0, {}},
      {"PopLast on empty", {}, [](TProbeList& L) { return L.PopLast(); }, 0, {}},
      {"PopByIndex -1", {1, 2, 3}, [](TProbeList& L) { return L.PopByIndex(-1); }, 0, {1, 2, 3}},
      {"PopByIndex Count", {1, 2, 3}, [](TProbeList& L) { return L.PopByIndex(3); }, 0, {1, 2, 3}},
      {"PopFirst", {1, 2, 3}, [](TProbeList& L) { return L.PopFirst(); }, 1, {2, 3}},
      {"PopLast", {1, 2, 3}, [](TProbeList& L) { return L.PopLast(); }, 3, {1, 2}},
      {"PopByIndex middle", {1, 2, 3}, [](TProbeList& L) { return L.PopByIndex(1); }, 2, {1, 3}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    std::vector<std::string> Log;
    {
      TProbeList List(Log);
      for (int I : Case.Items) List.Add(I);
      EXPECT_EQ(Case.Pop(List), Case.Expected);
      EXPECT_EQ(Contents(List), Case.Left);
      // 0 is the empty value, so an expected 0 means that nothing was popped. No case may
      // therefore hold 0 as an item.
      const bool Popped = Case.Expected != 0;
      EXPECT_EQ(Log,
                Popped ? std::vector<std::string>{"-" + std::to_string(Case.Expected)} : std::vector<std::string>{})
          << "a popped item is removed, not freed";
      // From here on the log receives only what the destructor writes at the end of this block.
      Log.clear();
    }
    std::vector<std::string> Freed;
    // Two loops, because every free comes before the first removal: {2, 3} left gives free:2,
    // free:3, -2, -3.
    for (int I : Case.Left) Freed.push_back("free:" + std::to_string(I));
    for (int I : Case.Left) Freed.push_back("-" + std::to_string(I));
    EXPECT_EQ(Log, Freed) << "destruction frees only what is still held";
  }
}

TEST(SimpleListTest, ClearingAndDestroyingFreeEachItemOnceInListOrder) {
  for (const bool Destroy : {false, true}) {
    SCOPED_TRACE(Destroy ? "destroy" : "ClearAndFreeAllItems");
    std::vector<std::string> Log;
    {
      TProbeList List(Log);
      for (int I : {4, 5, 6}) List.Add(I);
      // When cleared by hand, the list is already empty at destruction, which must add nothing.
      // Both rounds therefore expect the same log.
      if (!Destroy) {
        List.ClearAndFreeAllItems();
        EXPECT_EQ(List.Count(), 0);
      }
    }
    EXPECT_EQ(Log, (std::vector<std::string>{"free:4", "free:5", "free:6", "-4", "-5", "-6"}));
  }
}

TEST(SimpleListTest, TheCursorIsResetOnlyWhenItemsAreFreed) {
  std::vector<std::string> Log;
  TProbeList List(Log);
  EXPECT_EQ(List.CurIndexPos(), -1);
  for (int I : {1, 2}) List.Add(I);
  // Moves the cursor off its initial -1, so that the reset is visible.
  List.SetCurIndexPos(1);
  List.FreeAllItems();
  EXPECT_EQ(List.CurIndexPos(), -1);
  EXPECT_EQ(List.Count(), 2) << "freeing keeps the entries";
  EXPECT_EQ(Log, (std::vector<std::string>{"free:1", "free:2"}));

  Log.clear();
  // The two entries are still listed although their items were freed above. With freeing off,
  // clearing only removes them, so no item is freed twice.
  List.SetNeedFreeItem(false);
  List.SetCurIndexPos(1);
  List.ClearAndFreeAllItems();
  EXPECT_EQ(List.CurIndexPos(), 1) << "untouched when the list frees nothing";
  EXPECT_EQ(List.Count(), 0);
  EXPECT_EQ(Log, (std::vector<std::string>{"-1", "-2"}));
}

TEST(SimpleListTest, PopFirstKeepsTheOrderAcrossCompactions) {
  std::vector<std::string> Log;
  TProbeList List(Log);
  std::vector<int> Popped;
  for (int I = 1; I <= 100; ++I) List.Add(I);
  for (int I = 0; I < 60; ++I) Popped.push_back(List.PopFirst());  // the head passes half: compaction
  // 40 items are left at this point, so the new ones queue behind them and the loop below drains
  // 90.
  for (int I = 101; I <= 150; ++I) List.Add(I);
  while (List.Count() > 0) Popped.push_back(List.PopFirst());
  std::vector<int> Expected;
  for (int I = 1; I <= 150; ++I) Expected.push_back(I);
  EXPECT_EQ(Popped, Expected);
}

TEST(SimpleListTest, TheLockIsReentrantAndHeldUntilTheLastUnlock) {
  std::vector<std::string> Log;
  TProbeList List(Log);
  List.Lock();
  testsupport::EnterAgain(List);  // the same thread enters again
  TBaton Trying, Got;
  std::thread Other([&] {
    // Notified before locking: the main thread waits for this while it holds the list, so a signal
    // sent after Lock would never come in time.
    Trying.Notify();
    List.Lock();
    Got.Notify();
    List.Unlock();
  });
  EXPECT_TRUE(Trying.WaitFor());  // not ASSERT: a return here would leave the list held
  testsupport::ExitAgain(List);
  // Widens the window in which a lock released by the first Unlock would let
  // the other thread in; it does not order the threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(Got.Notified()) << "still held once";
  // Must come before the join, since the other thread cannot finish until it gets the lock.
  List.Unlock();
  EXPECT_TRUE(Got.WaitFor());
  Other.join();
}

// --- Standard guards on the list and on rtl::TMonitor ----------------------

template <typename L>
struct TGuardCase {
  const char* Name;
  // Takes A (and B, when HoldsB) with standard guards, calls AInside while
  // they hold them, and returns once the guards are gone.
  std::function<void(L& A, L& B, const std::function<void()>& AInside)> Hold;
  bool HoldsB;
};

// Runs each guard on its own pair of locks. A try from this thread would succeed even on a held
// lock, because the locks are re-entrant, so the checks ask FreeForOthers instead.
template <typename L>
void CheckStandardGuards() {
  const TGuardCase<L> Cases[] = {
      {"std::lock_guard",
       [](L& A, L&, const auto& AInside) {
         std::lock_guard Guard(A);
         AInside();
       },
       false},
      {"std::scoped_lock",
       [](L& A, L&, const auto& AInside) {
         std::scoped_lock Guard(A);
         AInside();
       },
       false},
      {"std::scoped_lock of two (std::lock, which tries the second)",
       [](L& A, L& B, const auto& AInside) {
         std::scoped_lock Guard(A, B);
         AInside();
       },
       true},
      {"std::unique_lock, given back and taken again",
       [](L& A, L&, const auto& AInside) {
         std::unique_lock Guard(A);
         // The guard stays tied to A after unlock, so the later lock takes A again and the
         // destructor gives it back.
         Guard.unlock();
         EXPECT_TRUE(FreeForOthers(A)) << "given back by unlock";
         Guard.lock();
         AInside();
       },
       false},
      {"std::unique_lock with try_to_lock",
       [](L& A, L&, const auto& AInside) {
         std::unique_lock Guard(A, std::try_to_lock);
         EXPECT_TRUE(Guard.owns_lock());
         AInside();
       },
       false},
      {"std::unique_lock with try_to_lock inside another, on the same thread",
       [](L& A, L&, const auto& AInside) {
         std::unique_lock Outer(A);
         std::unique_lock Inner(A, std::try_to_lock);
         EXPECT_TRUE(Inner.owns_lock()) << "re-entrant";
         // Takes the hold count from two to one. Inner then owns nothing, so its destructor leaves
         // the last hold to Outer.
         Inner.unlock();
         EXPECT_FALSE(FreeForOthers(A)) << "still held by the outer guard";
         AInside();
       },
       false},
  };
  for (const TGuardCase<L>& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    L A, B;
    // Without this flag, a Hold that never called AInside would pass with its inner checks
    // skipped.
    bool Ran = false;
    Case.Hold(A, B, [&] {
      Ran = true;
      EXPECT_FALSE(FreeForOthers(A)) << "held against other threads";
      if (Case.HoldsB) {
        EXPECT_FALSE(FreeForOthers(B)) << "held against other threads";
      }
    });
    EXPECT_TRUE(Ran);
    EXPECT_TRUE(FreeForOthers(A)) << "given back with the guard";
    EXPECT_TRUE(FreeForOthers(B)) << "given back with the guard";
  }
}

// Two threads take the same two locks in opposite orders, many times:
// std::lock avoids the deadlock only if try_lock fails on a lock that the
// other thread holds, and the count they guard stays exact
// (ThreadSanitizer judges the exclusion).
template <typename L>
void CheckOppositeOrders() {
  // Each thread adds 2000, so the total must be 4000; an update lost to overlapping increments
  // would leave it lower.
  constexpr int kRounds = 2000;
  L A, B;
  int Count = 0;  // guarded by A and B
  std::thread First([&] {
    for (int I = 0; I < kRounds; ++I) {
      std::scoped_lock Guard(A, B);
      ++Count;
    }
  });
  std::thread Second([&] {
    for (int I = 0; I < kRounds; ++I) {
      std::scoped_lock Guard(B, A);
      ++Count;
    }
  });
  // Both joins come before Count is read, which makes the read without the locks free of a race.
  First.join();
  Second.join();
  EXPECT_EQ(Count, 2 * kRounds);
}

// Instantiating the templates already requires lock, try_lock and unlock of both types. The lists
// stay empty, as only their lock is used.
TEST(StandardGuardTest, TakeTheListAndTheMonitor) {
  {
    SCOPED_TRACE("TSimpleList");
    CheckStandardGuards<toolkit::TSimpleList<int*>>();
    CheckOppositeOrders<toolkit::TSimpleList<int*>>();
  }
  {
    SCOPED_TRACE("rtl::TMonitor");
    CheckStandardGuards<rtl::TMonitor>();
    CheckOppositeOrders<rtl::TMonitor>();
  }
}

}  // namespace
