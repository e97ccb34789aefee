#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TestSync.h"
#include "rtl/Classes.h"
#include "rtl/testing/TestHooks.h"

namespace {

using rtl::TThread;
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
  std::string SelfWait;
  auto Thread = rtl::MakeThread<TFnThread>([&](TFnThread& Self) {
    try {
      Self.WaitFor();
    } catch (const rtl::Exception& E) {
      SelfWait = E.what();
    }
  });
  Thread->WaitFor();
  EXPECT_NE(SelfWait.find("cannot wait for itself"), std::string::npos) << SelfWait;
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
