#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "TestSync.h"
#include "rtl/SyncObjs.h"

namespace {

using rtl::TEvent;
using rtl::TWaitResult;
using testsupport::ElapsedMs;

struct TWaitCase {
  const char* Name;
  bool Set;
  rtl::TTimeout Timeout;
  TWaitResult Expected;
  std::int64_t MinMs;  // the wait lasts at least this long
};

// Shown by its name (gtest would otherwise print its bytes, padding and all).
void PrintTo(const TWaitCase& ACase, std::ostream* AOut) {
  *AOut << ACase.Name;
}

class EventWaitTest : public ::testing::TestWithParam<TWaitCase> {};

TEST_P(EventWaitTest, ReturnsWhatTheStateSaysWithinBounds) {
  const TWaitCase& Case = GetParam();
  TEvent Event(Case.Set ? rtl::TInitialState::isSignaled : rtl::TInitialState::isNonSignaled);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Event.WaitFor(Case.Timeout), Case.Expected);
  const auto Ms = ElapsedMs(Start);
  EXPECT_GE(Ms, Case.MinMs);
  EXPECT_LT(Ms, Case.MinMs + 1000);  // slack for a loaded machine and the sanitizers
}

INSTANTIATE_TEST_SUITE_P(Timeouts, EventWaitTest,
                         ::testing::Values(TWaitCase{"ZeroOnClear", false, 0, TWaitResult::wrTimeout, 0},
                                           TWaitCase{"ZeroOnSet", true, 0, TWaitResult::wrSignaled, 0},
                                           TWaitCase{"FiniteOnClear", false, 30, TWaitResult::wrTimeout, 30},
                                           TWaitCase{"FiniteOnSet", true, 30, TWaitResult::wrSignaled, 0},
                                           TWaitCase{"InfiniteOnSet", true, rtl::INFINITE, TWaitResult::wrSignaled, 0}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST(EventTest, ManualResetStaysSetUntilResetAndQueryNeverConsumes) {
  TEvent Event;
  Event.SetEvent();
  Event.SetEvent();  // setting a set event changes nothing
  EXPECT_EQ(Event.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(Event.WaitFor(0), TWaitResult::wrSignaled);
  EXPECT_EQ(Event.WaitFor(rtl::INFINITE), TWaitResult::wrSignaled);
  Event.ResetEvent();
  EXPECT_EQ(Event.WaitFor(0), TWaitResult::wrTimeout);
  Event.ResetEvent();  // resetting a clear event changes nothing
  EXPECT_EQ(Event.WaitFor(0), TWaitResult::wrTimeout);
}

TEST(EventTest, SetReleasesEveryWaiterAndPublishesWhatWasWrittenBefore) {
  TEvent Event;
  int Payload = 0;  // plain on purpose: the event is the only ordering point
  constexpr int kWaiters = 4;
  std::atomic<int> Ready{0};
  std::vector<int> Seen(kWaiters, -1);
  std::vector<std::thread> Waiters;
  for (int I = 0; I < kWaiters; ++I) {
    Waiters.emplace_back([&, I] {
      ++Ready;
      if (Event.WaitFor(rtl::INFINITE) == TWaitResult::wrSignaled) Seen[I] = Payload;
    });
  }
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Ready.load() == kWaiters; }));
  Payload = 42;
  Event.SetEvent();
  for (auto& Waiter : Waiters) Waiter.join();
  for (int Value : Seen) EXPECT_EQ(Value, 42);
}

TEST(EventTest, TimedWaitEndsEarlyWhenSet) {
  TEvent Event;
  std::thread Setter([&] { Event.SetEvent(); });
  EXPECT_EQ(Event.WaitFor(60000), TWaitResult::wrSignaled);
  Setter.join();
}

// Waiters asleep with and without a timeout, side by side on one event: the
// wait with a timeout sleeps elsewhere than the one without on the portable
// wait, and SetEvent must reach both. A lost wake-up leaves a waiter asleep
// for some 49 days, which the test's time limit ends.
TEST(EventTest, SetWakesWaitersAsleepWithAndWithoutATimeout) {
  TEvent Event;
  const std::vector<rtl::TTimeout> Timeouts = {rtl::INFINITE, rtl::INFINITE - 1, rtl::INFINITE, rtl::INFINITE - 1};
  std::atomic<int> Starting{0};
  std::vector<TWaitResult> Results(Timeouts.size(), TWaitResult::wrError);
  std::vector<std::thread> Waiters;
  for (std::size_t I = 0; I < Timeouts.size(); ++I) {
    Waiters.emplace_back([&, I] {
      ++Starting;
      Results[I] = Event.WaitFor(Timeouts[I]);
    });
  }
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Starting.load() == static_cast<int>(Timeouts.size()); }));
  // Only widens the window: the waiters spin for microseconds, then sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Event.SetEvent();
  for (auto& Waiter : Waiters) Waiter.join();
  for (const TWaitResult Result : Results) EXPECT_EQ(Result, TWaitResult::wrSignaled);
}

// Whether thread ATid of this process is asleep in the kernel (state S in
// its /proc stat line; the state follows the name, which ends at the last
// parenthesis).
bool AsleepInTheKernel(pid_t ATid) {
  std::ifstream Stat("/proc/self/task/" + std::to_string(ATid) + "/stat");
  std::string Line;
  std::getline(Stat, Line);
  const std::size_t NameEnd = Line.rfind(')');
  return NameEnd != std::string::npos && NameEnd + 2 < Line.size() && Line[NameEnd + 2] == 'S';
}

// Round after round, a waiter thread takes a fresh heap object from AMake,
// waits on it (AWait, true when the wait ended as it should) and deletes it
// the moment the wait ends, while this thread, which let it go (ARelease),
// may still be inside that call. Were the release to touch the object after
// the store that lets the waiter go, the asan build would report a use
// after free and the tsan build a race with the delete. The rounds take
// turns at releasing a waiter that has not begun to wait, one that spins,
// and one seen asleep in the kernel, so that the wake-up runs too: between
// the handshake and its sleep the waiter only spins, so asleep there means
// asleep in its wait.
void ReleaseAWaiterThatFreesAtOnce(auto AMake, auto AWait, auto ARelease) {
  constexpr int kRounds = 20000;
  using T = std::remove_pointer_t<decltype(AMake())>;
  std::atomic<T*> Handed{nullptr};   // the round's object, on its way to the waiter
  std::atomic<pid_t> Tid{0};         // the waiter's thread, for AsleepInTheKernel
  std::atomic<bool> Waiting{false};  // the waiter is about to wait
  std::atomic<int> Freed{0};         // rounds whose object the waiter freed
  std::atomic<int> Failed{0};
  std::thread Waiter([&] {
    Tid.store(gettid(), std::memory_order_release);
    for (int Round = 0; Round < kRounds; ++Round) {
      T* Object = nullptr;
      while ((Object = Handed.exchange(nullptr, std::memory_order_acquire)) == nullptr) std::this_thread::yield();
      Waiting.store(true, std::memory_order_release);
      if (!AWait(*Object)) ++Failed;
      delete Object;  // at once: the releasing thread may still be inside ARelease
      Freed.store(Round + 1, std::memory_order_release);
    }
  });
  int NeverAsleep = 0;  // rounds whose waiter was never seen asleep
  for (int Round = 0; Round < kRounds; ++Round) {
    T* Object = AMake();
    Waiting.store(false, std::memory_order_relaxed);
    Handed.store(Object, std::memory_order_release);
    if (Round % 3 != 0) {
      while (!Waiting.load(std::memory_order_acquire)) std::this_thread::yield();
    }
    if (Round % 3 == 1) {
      std::this_thread::yield();  // only widens the window for the waiter to spin
    } else if (Round % 3 == 2) {
      if (!testsupport::YieldUntil([&] { return AsleepInTheKernel(Tid.load(std::memory_order_acquire)); }))
        ++NeverAsleep;
    }
    ARelease(*Object);  // the last touch of the object on this side
    while (Freed.load(std::memory_order_acquire) != Round + 1) std::this_thread::yield();
  }
  Waiter.join();
  EXPECT_EQ(Failed.load(), 0);
  EXPECT_EQ(NeverAsleep, 0);
}

// A waiter may free the event the moment its WaitFor returned signalled,
// while the SetEvent that released it is still returning.
TEST(EventTest, AWaiterMayFreeTheEventTheMomentItIsReleased) {
  ReleaseAWaiterThatFreesAtOnce([] { return new TEvent; },
                                [](TEvent& AEvent) { return AEvent.WaitFor(rtl::INFINITE) == TWaitResult::wrSignaled; },
                                [](TEvent& AEvent) { AEvent.SetEvent(); });
}

TEST(EventTest, KeepsItsName) {
  const rtl::TGuidText Name = rtl::NewGuidText();
  TEvent Named(Name);
  EXPECT_EQ(Named.Name(), std::string_view(Name.data(), Name.size()));
  TEvent Unnamed;
  EXPECT_TRUE(Unnamed.Name().empty());
}

TEST(MonitorTest, IsReentrantAndExcludesOtherThreads) {
  rtl::TMonitor Monitor;
  Monitor.Enter();
  testsupport::EnterAgain(Monitor);  // the owner may enter again
  EXPECT_FALSE(testsupport::FreeForOthers(Monitor));
  testsupport::ExitAgain(Monitor);
  EXPECT_FALSE(testsupport::FreeForOthers(Monitor)) << "one Exit must not release a monitor entered twice";
  Monitor.Exit();
  EXPECT_TRUE(testsupport::FreeForOthers(Monitor));
}

TEST(LockTest, GuardExcludesOtherThreadsForItsScope) {
  rtl::TLock Lock;
  bool OtherGotIt = true;
  auto TryFromAnotherThread = [&] {
    std::thread Other([&] {
      OtherGotIt = false;
      if (Lock.TryEnter()) {
        OtherGotIt = true;
        Lock.Exit();
      }
    });
    Other.join();
  };
  {
    rtl::TLockGuard Guard(Lock);
    TryFromAnotherThread();
    EXPECT_FALSE(OtherGotIt);
  }
  TryFromAnotherThread();
  EXPECT_TRUE(OtherGotIt) << "the guard must give the lock back when its scope ends";
}

TEST(QuickMutexTest, ExcludesUnderContention) {
  rtl::TQuickMutex Mutex;
  long Count = 0;  // plain on purpose: the mutex is the only ordering point
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T) {
    Threads.emplace_back([&] {
      for (int I = 0; I < kRounds; ++I) {
        std::lock_guard Guard(Mutex);
        ++Count;
      }
    });
  }
  for (auto& Thread : Threads) Thread.join();
  EXPECT_EQ(Count, long{kThreads} * kRounds);
}

TEST(QuickMutexTest, WaitersThatFellAsleepAreWokenByTheUnlock) {
  rtl::TQuickMutex Mutex;
  Mutex.lock();
  constexpr int kWaiters = 3;
  std::atomic<int> Starting{0}, Got{0};
  std::vector<std::thread> Waiters;
  for (int I = 0; I < kWaiters; ++I) {
    Waiters.emplace_back([&] {
      ++Starting;
      std::lock_guard Guard(Mutex);
      ++Got;
    });
  }
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Starting.load() == kWaiters; }));
  EXPECT_FALSE(Mutex.try_lock());
  // Only widens the window: the waiters spin for microseconds, then sleep.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Got.load(), 0);
  Mutex.unlock();
  EXPECT_TRUE(testsupport::YieldUntil([&] { return Got.load() == kWaiters; }));
  for (auto& Waiter : Waiters) Waiter.join();
  EXPECT_TRUE(Mutex.try_lock());
  Mutex.unlock();
}

// The last user of a mutex may free it once it unlocked it, while the
// unlock that let it in is still returning: here a waiter takes a held
// mutex, gives it back and frees it.
TEST(QuickMutexTest, ItsLastUserMayFreeItWhileTheUnlockThatLetItInReturns) {
  ReleaseAWaiterThatFreesAtOnce(
      [] {
        auto* Mutex = new rtl::TQuickMutex;
        Mutex->lock();
        return Mutex;
      },
      [](rtl::TQuickMutex& AMutex) {
        AMutex.lock();
        AMutex.unlock();
        return true;
      },
      [](rtl::TQuickMutex& AMutex) { AMutex.unlock(); });
}

}  // namespace
