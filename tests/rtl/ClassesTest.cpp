#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "TestSync.h"
#include "rtl/Classes.h"
#include "rtl/testing/TestHooks.h"

namespace {

using rtl::TThread;
using std::chrono::milliseconds;
using testsupport::TBaton;

// A thread whose body is a function of the test's.
class TFnThread : public TThread {
 public:
  explicit TFnThread(std::function<void(TFnThread&)> ABody) : FBody(std::move(ABody)) {}
  std::atomic<int> Runs{0};
  using TThread::Terminated;

 protected:
  ~TFnThread() override = default;
  void Execute() override {
    ++Runs;
    FBody(*this);
  }

 private:
  std::function<void(TFnThread&)> FBody;
};

TEST(ThreadTest, BodyRunsOnItsOwnThreadAndWaitForJoinsIt) {
  std::thread::id BodyThread;
  auto Thread = rtl::MakeThread<TFnThread>([&](TFnThread& Self) {
    BodyThread = std::this_thread::get_id();
    EXPECT_EQ(TThread::CurrentThread(), &Self);
  });
  Thread->WaitFor();
  EXPECT_TRUE(Thread->Finished());
  EXPECT_NE(BodyThread, std::this_thread::get_id());
  EXPECT_EQ(Thread->Runs.load(), 1);
  EXPECT_EQ(Thread->FatalException(), nullptr);
  EXPECT_EQ(TThread::CurrentThread(), nullptr);
}

TEST(ThreadTest, TerminatedBeforeStartSkipsTheBody) {
  auto Thread = rtl::MakeSuspendedThread<TFnThread>([](TFnThread&) {});
  Thread->Terminate();
  Thread->Start();
  Thread->WaitFor();
  EXPECT_EQ(Thread->Runs.load(), 0);
  EXPECT_TRUE(Thread->Finished());
}

TEST(ThreadTest, NeverStartedThreadIsFreedAtOnce) {
  // The body holds a copy of the token: once the object is freed, only the
  // test's own is left.
  const auto Token = std::make_shared<int>(0);
  auto Thread = rtl::MakeSuspendedThread<TFnThread>([Token](TFnThread&) {});
  Thread->WaitFor();  // nothing to wait for
  EXPECT_TRUE(Thread->WaitFor(milliseconds(0)));
  EXPECT_EQ(Thread->Runs.load(), 0) << "the body of a thread never started ran";
  Thread.reset();
  EXPECT_EQ(Token.use_count(), 1) << "freeing a thread never started left its object alive";
}

TEST(ThreadTest, WhateverEscapesTheBodyIsKeptNotFatal) {
  auto Std = rtl::MakeThread<TFnThread>([](TFnThread&) { throw std::runtime_error("std"); });
  auto Other = rtl::MakeThread<TFnThread>([](TFnThread&) { throw 42; });
  Std->WaitFor();
  Other->WaitFor();
  ASSERT_NE(Std->FatalException(), nullptr);
  ASSERT_NE(Other->FatalException(), nullptr);
  EXPECT_THROW(std::rethrow_exception(Std->FatalException()), std::runtime_error);
  EXPECT_THROW(std::rethrow_exception(Other->FatalException()), int);
}

TEST(ThreadTest, MisuseRaisesClearErrors) {
  std::string SelfWait, SelfBoundedWait;
  auto Thread = rtl::MakeThread<TFnThread>([&](TFnThread& Self) {
    try {
      Self.WaitFor();
    } catch (const rtl::Exception& E) {
      SelfWait = E.what();
    }
    try {
      (void)Self.WaitFor(milliseconds(1));
    } catch (const rtl::Exception& E) {
      SelfBoundedWait = E.what();
    }
  });
  Thread->WaitFor();
  EXPECT_NE(SelfWait.find("cannot wait for itself"), std::string::npos) << SelfWait;
  EXPECT_NE(SelfBoundedWait.find("cannot wait for itself"), std::string::npos) << SelfBoundedWait;
  EXPECT_THROW(Thread->Start(), rtl::Exception);
  EXPECT_THROW(Thread->SetFreeOnTerminate(true), rtl::Exception);
  EXPECT_NO_THROW(Thread->SetFreeOnTerminate(false));
  EXPECT_FALSE(Thread->FreeOnTerminate());
}

// What Start raised, for the table below.
std::string WhatStartRaises(TThread& AThread) {
  try {
    AThread.Start();
    return "nothing";
  } catch (const rtl::Exception& E) {
    return "rtl::Exception: " + E.Message();
  } catch (const std::bad_alloc&) {
    return "std::bad_alloc";
  } catch (...) {
    return "something else";
  }
}

// A Start that fails, whichever way, leaves the object unstarted: a WaitFor
// made from another thread while that Start is under way returns, freeing
// does not wait for a body that never began, and Start may be called again.
TEST(ThreadTest, AFailedStartLeavesTheThreadUnstarted) {
  struct TCase {
    const char* Name;
    rtl::TStartFailure Failure;
    const char* Raises;  // how WhatStartRaises begins
  };
  const TCase Cases[] = {
      {"the system cannot create the thread", rtl::TStartFailure::sfCannotCreate,
       "rtl::Exception: Thread creation error: "},
      {"memory runs out", rtl::TStartFailure::sfOutOfMemory, "std::bad_alloc"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const auto Token = std::make_shared<int>(0);
    auto Freed = rtl::MakeSuspendedThread<TFnThread>([Token](TFnThread&) {});
    auto Restarted = rtl::MakeSuspendedThread<TFnThread>([](TFnThread&) {});
    for (TFnThread* Thread : {Freed.get(), Restarted.get()}) {
      rtl::FailNextThreadStartForTesting(Case.Failure, [Thread] {
        std::thread Waiter([Thread] { Thread->WaitFor(); });
        Waiter.join();  // would never return, had the waiter seen a start
      });
      const std::string Raised = WhatStartRaises(*Thread);
      EXPECT_TRUE(Raised.starts_with(Case.Raises)) << Raised;
      EXPECT_FALSE(Thread->Finished());
    }
    Freed.reset();  // would never return, were it waiting for a body
    EXPECT_EQ(Token.use_count(), 1) << "the object was not freed";
    EXPECT_EQ(WhatStartRaises(*Restarted), "nothing");
    Restarted->WaitFor();
    EXPECT_EQ(Restarted->Runs.load(), 1);
    EXPECT_EQ(WhatStartRaises(*Restarted), "rtl::Exception: Thread Start: the thread has been started already");
  }
}

TEST(ThreadTest, ReleasingTheOwnerTerminatesAndJoins) {
  TBaton Started;
  std::atomic<bool> SawTerminate{false};
  auto Thread = rtl::MakeThread<TFnThread>([&](TFnThread& Self) {
    Started.Notify();
    ASSERT_TRUE(testsupport::YieldUntil([&] { return Self.Terminated(); }));
    SawTerminate = true;
  });
  ASSERT_TRUE(Started.WaitFor());
  Thread.reset();
  EXPECT_TRUE(SawTerminate.load());
}

// --- Bounded waits ------------------------------------------------------------

TEST(DeadlineTest, SaturatesInsteadOfOverflowing) {
  using TClock = std::chrono::steady_clock;
  const TClock::time_point Before = TClock::now();
  EXPECT_EQ(rtl::DeadlineAfter(std::chrono::hours::max()), TClock::time_point::max());
  EXPECT_EQ(rtl::DeadlineAfter(std::chrono::duration<double>(1e300)), TClock::time_point::max());
  const TClock::time_point Negative = rtl::DeadlineAfter(std::chrono::seconds(-5));
  const TClock::time_point NaN =
      rtl::DeadlineAfter(std::chrono::duration<double>(std::numeric_limits<double>::quiet_NaN()));
  const TClock::time_point Second = rtl::DeadlineAfter(std::chrono::seconds(1));
  const TClock::time_point After = TClock::now();
  EXPECT_GE(Negative, Before);
  EXPECT_LE(Negative, After) << "a negative timeout is now";
  EXPECT_GE(NaN, Before);
  EXPECT_LE(NaN, After) << "so is one that is not a number";
  EXPECT_GE(Second, Before + std::chrono::seconds(1));
  EXPECT_LE(Second, After + std::chrono::seconds(1));
}

// A bounded wait for each moment the body may end, made from the main
// thread (which serves the main-thread queue while it waits) and from
// another thread. A wait that returns false must not have joined: the body
// still runs, held by the test's event, and ends only once that is set.
TEST(ThreadTest, ABoundedWaitSaysWhetherTheBodyEndedAndJoinsOnlyThen) {
  enum class TEnd : std::uint8_t { eBefore, eWithin, eNotByTheDeadline };
  struct TCase {
    const char* Name;
    TEnd End;
    bool OnMainThread;
  };
  const TCase Cases[] = {
      {"ended before, another thread waits", TEnd::eBefore, false},
      {"ended before, the main thread waits", TEnd::eBefore, true},
      {"ends within, another thread waits", TEnd::eWithin, false},
      {"ends within, the main thread waits and serves its request", TEnd::eWithin, true},
      {"does not end by the deadline, another thread waits", TEnd::eNotByTheDeadline, false},
      {"does not end by the deadline, the main thread waits and serves", TEnd::eNotByTheDeadline, true},
  };
  const milliseconds Long(testsupport::kHandshakeMs);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TBaton Release;
    std::atomic<bool> Served{false};
    // On the main thread's cases the body first sends a request that only
    // a wait made there serves.
    auto Thread = rtl::MakeThread<TFnThread>([&](TFnThread&) {
      if (Case.OnMainThread) TThread::Synchronize(nullptr, [&] { Served = true; });
      ASSERT_TRUE(Release.WaitFor());
    });
    const auto WaitFrom = [&](const std::function<bool()>& AWait) {
      if (Case.OnMainThread) return AWait();
      bool Result = false;
      std::thread Waiter([&] { Result = AWait(); });
      Waiter.join();
      return Result;
    };
    switch (Case.End) {
      case TEnd::eBefore:
        Release.Notify();
        if (Case.OnMainThread) {
          ASSERT_TRUE(testsupport::YieldUntil([] { return TThread::CheckSynchronize(); }));
        }
        ASSERT_TRUE(testsupport::YieldUntil([&] { return Thread->Finished(); }));
        EXPECT_TRUE(WaitFrom([&] { return Thread->WaitFor(milliseconds(0)); })) << "a zero timeout looks";
        break;
      case TEnd::eWithin:
        if (Case.OnMainThread) {
          // The body cannot end before this wait has served its request.
          Release.Notify();
          EXPECT_TRUE(Thread->WaitFor(Long));
          EXPECT_TRUE(Served.load());
        } else {
          // Released as the waiter begins: the body ends during the wait
          // or just before it, and either way the answer is true.
          TBaton Waiting;
          std::thread Releaser([&] {
            ASSERT_TRUE(Waiting.WaitFor());
            Release.Notify();
          });
          EXPECT_TRUE(WaitFrom([&] {
            Waiting.Notify();
            return Thread->WaitFor(Long);
          }));
          Releaser.join();
        }
        break;
      case TEnd::eNotByTheDeadline:
        if (Case.OnMainThread) {
          // Each short wait serves what has arrived; the body's request is
          // served by one of them, and the body is still held after it.
          ASSERT_TRUE(testsupport::YieldUntil([&] {
            EXPECT_FALSE(Thread->WaitFor(milliseconds(1)));
            return Served.load();
          }));
        }
        EXPECT_FALSE(WaitFrom([&] { return Thread->WaitFor(milliseconds(20)); }));
        EXPECT_FALSE(WaitFrom([&] { return Thread->WaitUntil(std::chrono::steady_clock::now()); }));
        EXPECT_FALSE(Thread->Finished());
        Release.Notify();
        EXPECT_TRUE(WaitFrom([&] { return Thread->WaitFor(std::chrono::hours::max()); }));
        break;
    }
    EXPECT_TRUE(Thread->Finished());
    EXPECT_EQ(Thread->Runs.load(), 1);
    EXPECT_TRUE(Thread->WaitFor(milliseconds(0))) << "a second wait finds it joined";
  }
}

// --- Thread names --------------------------------------------------------------

#if defined(__linux__)
// The calling thread's id in the kernel.
pid_t OwnTid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}
// The system's name of a thread of this process, as /proc shows it (and
// top -H, gdb and perf).
std::string SystemNameOf(pid_t ATid) {
  std::ifstream File("/proc/self/task/" + std::to_string(ATid) + "/comm");
  std::string Name;
  std::getline(File, Name);
  return Name;
}

// A body that notes who it is and the name it began with, then waits
// until the test lets it end.
struct TNamedBody {
  std::atomic<pid_t> Tid{0};
  std::string NameAtStart;  // written before Running is notified
  TBaton Running, Release;
  std::function<void(TFnThread&)> Body() {
    return [this](TFnThread&) {
      Tid = OwnTid();
      NameAtStart = SystemNameOf(Tid);
      Running.Notify();
      ASSERT_TRUE(Release.WaitFor());
    };
  }
};

// Each name given before the start (the thread begins with it) or while
// the body runs (it applies at once): what the system shows, and that the
// getter returns it as given.
TEST(ThreadNameTest, TheSystemShowsTheNameGivenBeforeStartOrWhileRunning) {
  const std::string Inherited = SystemNameOf(OwnTid());  // the main thread's: a thread it starts begins with it
  struct TCase {
    const char* Name;
    std::string_view Given;
    std::string Shown;
  };
  const TCase Cases[] = {
      {"short", "data", "data"},
      {"15 bytes, the limit", "fifteen-bytes-x", "fifteen-bytes-x"},
      {"16 bytes: the last goes", "sixteen-bytes-xy", "sixteen-bytes-x"},
      {"two-byte characters: the one across the limit goes whole", "ééééééééé", "ééééééé"},
      {"three-byte characters: cut at 15 bytes exactly", "数据线程一二", "数据线程一"},
      {"a four-byte character across the limit goes whole", "abcdefghijklm😀", "abcdefghijklm"},
      {"a NUL ends it", std::string_view("ab\0cd", 5), "ab"},
      {"empty: the name it began with", "", Inherited},
  };
  for (const TCase& Case : Cases) {
    for (const bool BeforeStart : {true, false}) {
      SCOPED_TRACE(std::string(Case.Name) + (BeforeStart ? ", given before the start" : ", given while it runs"));
      TNamedBody Body;
      rtl::TThreadPtr<TFnThread> Thread = BeforeStart ? rtl::MakeNamedThread<TFnThread>(Case.Given, Body.Body())
                                                      : rtl::MakeThread<TFnThread>(Body.Body());
      ASSERT_TRUE(Body.Running.WaitFor());
      if (BeforeStart) {
        EXPECT_EQ(Body.NameAtStart, Case.Shown) << "the thread begins with its name";
      } else {
        EXPECT_EQ(Body.NameAtStart, Inherited);
        Thread->SetName("first");
        EXPECT_EQ(SystemNameOf(Body.Tid), "first");
        Thread->SetName(Case.Given);
      }
      EXPECT_EQ(SystemNameOf(Body.Tid), Case.Shown);
      EXPECT_EQ(Thread->Name(), std::string(Case.Given));
      Body.Release.Notify();
      Thread->WaitFor();
    }
  }
}

TEST(ThreadNameTest, ANameGivenByTheThreadItselfAppliesOneGivenAfterTheEndIsKept) {
  std::string Shown;
  auto Thread = rtl::MakeThread<TFnThread>([&](TFnThread& Self) {
    Self.SetName("by itself");
    Shown = SystemNameOf(OwnTid());
  });
  Thread->WaitFor();
  EXPECT_EQ(Shown, "by itself");
  Thread->SetName("after the end");  // its thread is gone: only kept
  EXPECT_EQ(Thread->Name(), "after the end");
  auto Never = rtl::MakeSuspendedThread<TFnThread>([](TFnThread&) {});
  EXPECT_EQ(Never->Name(), "");
  Never->SetName("never started");
  EXPECT_EQ(Never->Name(), "never started");
}

// Names given from another thread while the thread starts, and again while
// it ends. None is lost at the start (the body, once the first batch is
// given, shows the last of it), and none reaches a thread that has gone
// (the sanitizers judge the race with the end).
TEST(ThreadNameTest, NamesRacingTheStartAndTheEndAreNeitherLostNorMisapplied) {
  constexpr int kRounds = 200;
  constexpr int kPerBatch = 10;
  const auto NameOf = [](int I) { return "n" + std::to_string(I); };
  for (int Round = 0; Round < kRounds; ++Round) {
    TBaton FirstBatchGiven, Looked;
    std::string Shown;
    auto Thread = rtl::MakeSuspendedThread<TFnThread>([&](TFnThread&) {
      ASSERT_TRUE(FirstBatchGiven.WaitFor());
      Shown = SystemNameOf(OwnTid());
      Looked.Notify();  // and the body ends
    });
    TFnThread* const Named = Thread.get();
    std::thread Setter([&] {
      for (int I = 0; I < kPerBatch; ++I) Named->SetName(NameOf(I));
      FirstBatchGiven.Notify();
      ASSERT_TRUE(Looked.WaitFor());
      for (int I = kPerBatch; I < 2 * kPerBatch; ++I) Named->SetName(NameOf(I));
    });
    Thread->Start();
    Thread->WaitFor();
    Setter.join();
    ASSERT_EQ(Shown, NameOf(kPerBatch - 1)) << "round " << Round;
    ASSERT_EQ(Thread->Name(), NameOf(2 * kPerBatch - 1)) << "round " << Round;
  }
}
#endif

TEST(TickCountTest, IsMonotonicAndBiasable) {
  const std::uint32_t A = TThread::GetTickCount();
  TThread::Sleep(20);
  const std::uint32_t B = TThread::GetTickCount();
  EXPECT_GE(static_cast<std::uint32_t>(B - A), 19u);
  // The counter now stands a minute below the wrap; the milliseconds that
  // pass before it is read again only bring it nearer.
  constexpr std::uint32_t kBelowWrap = 60000;
  rtl::SetTickCountBiasForTesting(0u - kBelowWrap - B);
  const std::uint32_t Biased = TThread::GetTickCount();
  rtl::SetTickCountBiasForTesting(0);
  EXPECT_GE(Biased, 0u - kBelowWrap);
}

// --- The main-thread queue -------------------------------------------------
// gtest runs the tests on the main thread, the one that ran static
// initialisation.

class MainThreadQueueTest : public ::testing::Test {
 protected:
  void TearDown() override {
    TThread::DiscardMainThreadRequests();
    TThread::SetWakeMainThread({});
  }
};

TEST_F(MainThreadQueueTest, OnTheMainThreadRequestsRunAtOnce) {
  ASSERT_TRUE(rtl::IsMainThread());
  int Ran = 0;
  TThread::Queue(nullptr, [&] { ++Ran; });
  EXPECT_EQ(Ran, 1);
  TThread::Synchronize(nullptr, [&] { ++Ran; });
  EXPECT_EQ(Ran, 2);
  EXPECT_FALSE(TThread::CheckSynchronize());
}

TEST_F(MainThreadQueueTest, QueueAndSynchronizeShareOneOrderRunByCheckSynchronize) {
  std::vector<std::string> Order;  // touched only on the main thread
  std::atomic<int> Wakes{0};
  struct THook {
    std::atomic<int>* Count;
    void Wake() { ++*Count; }
  } Hook{&Wakes};
  TThread::SetWakeMainThread(rtl::MethodOf<&THook::Wake>(&Hook));
  std::thread::id RanOn;
  std::thread Sender([&] {
    TThread::Queue(nullptr, [&] { Order.emplace_back("q1"); });
    TThread::Queue(nullptr, [&] { Order.emplace_back("q2"); });
    TThread::Synchronize(nullptr, [&] {
      RanOn = std::this_thread::get_id();
      Order.emplace_back("s3");
    });
    TThread::Queue(nullptr, [&] { Order.emplace_back("q4"); });
  });
  // The sender waits inside Synchronize until the main thread runs it.
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Wakes.load() == 3; }));
  EXPECT_TRUE(Order.empty()) << "nothing runs before CheckSynchronize";
  EXPECT_TRUE(TThread::CheckSynchronize());
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Wakes.load() == 4; }));
  Sender.join();
  EXPECT_TRUE(TThread::CheckSynchronize());
  EXPECT_EQ(Order, (std::vector<std::string>{"q1", "q2", "s3", "q4"}));
  EXPECT_EQ(RanOn, std::this_thread::get_id());
}

TEST_F(MainThreadQueueTest, SynchronizePassesTheExceptionBackToTheSender) {
  std::string Caught;
  std::thread Sender([&] {
    try {
      TThread::Synchronize(nullptr, [] { throw rtl::Exception("on main"); });
    } catch (const rtl::Exception& E) {
      Caught = E.what();
    }
  });
  ASSERT_TRUE(testsupport::YieldUntil([] { return TThread::CheckSynchronize(); }));
  Sender.join();
  EXPECT_EQ(Caught, "on main");
}

TEST_F(MainThreadQueueTest, DiscardedRequestsNeverRunAndReleaseTheirSenders) {
  std::atomic<bool> Ran{false};
  std::string Caught;
  std::atomic<int> Wakes{0};
  struct THook {
    std::atomic<int>* Count;
    void Wake() { ++*Count; }
  } Hook{&Wakes};
  TThread::SetWakeMainThread(rtl::MethodOf<&THook::Wake>(&Hook));
  std::thread Sender([&] {
    try {
      TThread::Synchronize(nullptr, [&] { Ran = true; });
    } catch (const rtl::Exception& E) {
      Caught = E.what();
    }
  });
  ASSERT_TRUE(testsupport::YieldUntil([&] { return Wakes.load() == 1; }));
  TThread::DiscardMainThreadRequests();
  Sender.join();
  EXPECT_FALSE(Ran.load());
  EXPECT_NE(Caught.find("discarded"), std::string::npos) << Caught;
  EXPECT_FALSE(TThread::CheckSynchronize());
}

TEST_F(MainThreadQueueTest, CheckSynchronizeOffTheMainThreadIsAnError) {
  bool Threw = false;
  std::thread Other([&] {
    try {
      TThread::CheckSynchronize();
    } catch (const rtl::Exception&) {
      Threw = true;
    }
  });
  Other.join();
  EXPECT_TRUE(Threw);
}

TEST_F(MainThreadQueueTest, WaitForOnTheMainThreadServesTheQueue) {
  std::thread::id RanOn;
  auto Thread = rtl::MakeThread<TFnThread>(
      [&](TFnThread&) { TThread::Synchronize(nullptr, [&] { RanOn = std::this_thread::get_id(); }); });
  Thread->WaitFor();  // would never return if it did not serve the Synchronize
  EXPECT_EQ(RanOn, std::this_thread::get_id());
}

}  // namespace
