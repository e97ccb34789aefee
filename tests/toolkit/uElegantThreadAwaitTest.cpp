// The data thread's awaitables, Schedule and Async, from coroutines of a
// type of the test's own: where each await resumes, with what, and that it
// resumes exactly once whatever becomes of its request.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DataThreadHold.h"
#include "TestSync.h"
#include "rtl/Spin.h"
#include "toolkit/uElegantThread.h"

namespace {

using namespace std::chrono_literals;
using testsupport::TBaton;
using testsupport::THold;
using testsupport::TLog;
using testsupport::YieldUntil;
using toolkit::ESyncFailure;
using toolkit::TElegantThread;
using toolkit::TSyncOutcome;

// Coroutine frames alive: each test ends with none.
std::atomic<int> gFrames{0};

// The least coroutine type: starts at once, frees its frame at its end;
// what escapes it ends the program (the cases catch what they expect).
struct TJob {
  struct promise_type {
    promise_type() noexcept { ++gFrames; }
    ~promise_type() { --gFrames; }
    promise_type(const promise_type&) = delete;
    promise_type& operator=(const promise_type&) = delete;
    TJob get_return_object() noexcept { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() noexcept {}
    void unhandled_exception() noexcept { std::terminate(); }
  };
};

// Raised by the procedures below: a std::exception, and an object not
// derived from std::exception; where each was raised, to tell the same
// object from a copy.
struct TStdError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct TOther {
  int Code;
};
std::atomic<const void*> gRaisedAt{nullptr};

const char* OutcomeName(TSyncOutcome AOutcome) {
  switch (AOutcome) {
    case TSyncOutcome::soNotSent: return "soNotSent";
    case TSyncOutcome::soDiscardedDestroyed: return "soDiscardedDestroyed";
    case TSyncOutcome::soDiscardedTerminated: return "soDiscardedTerminated";
    case TSyncOutcome::soTimedOut: return "soTimedOut";
    default: return "another outcome";
  }
}

// What the exception in flight is.
std::string Raised() {
  try {
    throw;
  } catch (const ESyncFailure& E) {
    return std::string("ESyncFailure ") + OutcomeName(E.Outcome()) + ": " + E.Message();
  } catch (const TStdError& E) {
    return std::string(&E == gRaisedAt.load() ? "raised the same " : "raised a copy of a ") + "TStdError " + E.what();
  } catch (const TOther& E) {
    return std::string(&E == gRaisedAt.load() ? "raised the same " : "raised a copy of a ") + "TOther " +
           std::to_string(E.Code);
  } catch (const std::exception& E) {
    return std::string("raised ") + E.what();
  }
}

// What a coroutine saw, and where it went on after its await.
struct TSeen {
  const rtl::TThread* Data = nullptr;  // the data thread
  std::thread::id Starter;             // the thread that started the coroutine
  std::string Got;                     // what the await gave back or raised
  std::string Where;
  std::atomic<int> Ends{0};
  TBaton Ended;

  // Called once by the coroutine after its await.
  void End() {
    if (rtl::TThread::CurrentThread() == Data)
      Where = "on the data thread";
    else if (std::this_thread::get_id() == Starter)
      Where = "on the starting thread";
    else
      Where = "on another thread";
    ++Ends;
    Ended.Notify();
  }
};

int gField = 0;
std::atomic<int> gRuns{0};  // runs of procedures that must not run

struct TAwaitCase {
  const char* Name;
  bool Hold;  // the data thread is held before the coroutine starts
  // The coroutine: awaits once, writes what it got to S.Got, then S.End().
  std::function<TJob(TElegantThread& T, TSeen& S)> Start;
  // After the start (the coroutine waits, or has ended): what the case does
  // to the thread; releases the hold. It may free the thread.
  std::function<void(rtl::TThreadPtr<TElegantThread>& T, THold& H)> Then;
  std::string Got;
  std::string Where;
};

// Frees AThread, whose data thread is held by AHold, releasing the hold
// once freeing has asked the held request to stop.
void FreeHeld(rtl::TThreadPtr<TElegantThread>& AThread, THold& AHold) {
  TElegantThread* const Self = AThread.get();  // alive until the held request returns
  std::thread Freeing([&] { AThread.reset(); });
  EXPECT_TRUE(YieldUntil([&] { return Self->Terminated(); }));
  AHold.Release.Notify();
  Freeing.join();
}

const auto Nothing = [](rtl::TThreadPtr<TElegantThread>&, THold&) {};
const auto Release = [](rtl::TThreadPtr<TElegantThread>&, THold& H) { H.Release.Notify(); };

TEST(ElegantThreadAwaitTest, EachAwaitResumesOnceWithItsResultOrItsFailure) {
  const TAwaitCase Cases[] = {
      {"Async: a value", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         try {
           S.Got = "returned " + std::to_string(co_await T.Async([] { return 42; }, "value"));
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing, "returned 42", "on the data thread"},
      {"Async: nothing; what the procedure wrote is seen after the await", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         int Written = 0;
         try {
           co_await T.Async([&Written] { Written = 7; });
           S.Got = "returned, the procedure wrote " + std::to_string(Written);
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing, "returned, the procedure wrote 7", "on the data thread"},
      {"Async: a reference", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         try {
           int& Got = co_await T.Async([]() -> int& { return gField; });
           S.Got = &Got == &gField ? "returned the field itself" : "returned a copy";
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing, "returned the field itself", "on the data thread"},
      {"Async: a move-only value from a move-only callable, moved in", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         // Named first: g++ 12 destroys twice an object that a prvalue
         // initializes inside a temporary of a co_await's expression (a
         // lambda's init-capture here).
         auto MoveOnly = [P = std::make_unique<std::string>("moved")]() mutable { return std::move(P); };
         try {
           auto Got = co_await T.Async(std::move(MoveOnly));
           S.Got = "returned " + *Got;
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing, "returned moved", "on the data thread"},
      {"Async: an lvalue callable runs where it is", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         struct TCounter {
           int Calls = 0;
           int operator()() { return ++Calls; }
         } Counter;
         try {
           const int Got = co_await T.Async(Counter);
           S.Got = "returned " + std::to_string(Got) + ", the caller's object counted " + std::to_string(Counter.Calls);
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing, "returned 1, the caller's object counted 1", "on the data thread"},
      {"Async: a std::exception", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         try {
           co_await T.Async([] {
             try {
               throw TStdError("boom");
             } catch (const TStdError& E) {
               gRaisedAt = &E;
               throw;
             }
           });
           S.Got = "returned";
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing, "raised the same TStdError boom", "on the data thread"},
      {"Async: an object not derived from std::exception", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         try {
           S.Got = std::to_string(co_await T.Async([]() -> int {
             try {
               throw TOther{9};
             } catch (const TOther& E) {
               gRaisedAt = &E;
               throw;
             }
           }));
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing, "raised the same TOther 9", "on the data thread"},
      {"Schedule: after the request queued before it, before the one queued after", true,
       [](TElegantThread& T, TSeen& S) -> TJob {
         static TLog Log;
         T.Queue([] { Log.Add("queued before"); });
         try {
           auto Await = T.Schedule("schedule");
           T.Queue([] { Log.Add("queued after the awaitable was made"); });
           co_await Await;
           Log.Add("resumed");
           co_await T.Async([] {});  // lets the one queued after it run
           S.Got.clear();
           for (const std::string& Entry : Log.Entries()) S.Got += Entry + "; ";
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Release, "queued before; queued after the awaitable was made; resumed; ", "on the data thread"},
      {"Async from a request on its own data thread", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         // Moves onto the data thread first: the await below is sent from there.
         try {
           co_await T.Schedule();
           const bool Inside = rtl::TThread::CurrentThread() == &T;
           const int Got = co_await T.Async([] { return 5; });
           S.Got = std::string(Inside ? "sent from the data thread" : "sent from elsewhere") + ", returned " +
                   std::to_string(Got);
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing, "sent from the data thread, returned 5", "on the data thread"},
      {"Async with a deadline that does not pass", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         try {
           S.Got = "returned " + std::to_string(co_await T.Async([] { return 3; }, 1h, "timed"));
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing, "returned 3", "on the data thread"},
      {"Async with a deadline that passes before it starts", true,
       [](TElegantThread& T, TSeen& S) -> TJob {
         try {
           S.Got = std::to_string(co_await T.Async([] { return ++gRuns; }, 30ms, "timed"));
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       [](rtl::TThreadPtr<TElegantThread>&, THold&) {},  // released once the coroutine has ended
       "ESyncFailure soTimedOut: Async: the request's deadline passed after waiting", "on another thread"},
      {"Schedule with a deadline that passes before it starts", true,
       [](TElegantThread& T, TSeen& S) -> TJob {
         try {
           co_await T.Schedule(0ms, "timed");
           S.Got = "resumed";
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       [](rtl::TThreadPtr<TElegantThread>&, THold&) {},
       "ESyncFailure soTimedOut: Schedule: the request's deadline passed after waiting", "on another thread"},
      {"discarded while awaiting: the thread is terminated", true,
       [](TElegantThread& T, TSeen& S) -> TJob {
         try {
           co_await T.Async([] { ++gRuns; }, "discarded");
           S.Got = "returned";
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       [](rtl::TThreadPtr<TElegantThread>& T, THold& H) {
         T->Terminate();
         H.Release.Notify();
       },
       "ESyncFailure soDiscardedTerminated: Async: the request was discarded because the data thread was "
       "terminated; its procedure never ran (DebugInfo:discarded)",
       "on the data thread"},
      {"the data thread freed while awaiting, timed", true,
       [](TElegantThread& T, TSeen& S) -> TJob {
         try {
           co_await T.Async([] { ++gRuns; }, 1h, "freed");
           S.Got = "returned";
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       FreeHeld,
       "ESyncFailure soDiscardedDestroyed: Async: the request was discarded because the data thread was "
       "destroyed; its procedure never ran (DebugInfo:freed)",
       "on the data thread"},
      {"refused: the thread was terminated before the await", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         T.Terminate();
         try {
           co_await T.Schedule("refused");
           S.Got = "resumed";
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing,
       "ESyncFailure soNotSent: Schedule: the data thread has been terminated or drained, is being destroyed or its "
       "loop has ended; the request was not sent, as it could never run (DebugInfo:refused)",
       "on the starting thread"},
      {"the same awaitable awaited twice", false,
       [](TElegantThread& T, TSeen& S) -> TJob {
         try {
           auto Await = T.Schedule();
           co_await Await;
           co_await Await;
           S.Got = "resumed twice";
         } catch (...) {
           S.Got = Raised();
         }
         S.End();
       },
       Nothing, "raised Schedule: this awaitable was awaited already; make one for each co_await",
       "on the data thread"},
  };
  for (const TAwaitCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    gRuns = 0;
    gRaisedAt = nullptr;
    THold Hold;  // outlives the thread, whose held request refers to it
    auto Thread = rtl::MakeThread<TElegantThread>();
    if (Case.Hold) Hold.On(*Thread);
    TSeen Seen;
    Seen.Data = Thread.get();
    Seen.Starter = std::this_thread::get_id();
    Case.Start(*Thread, Seen);
    Case.Then(Thread, Hold);
    ASSERT_TRUE(Seen.Ended.WaitFor()) << "the coroutine never resumed";
    if (Case.Hold) Hold.Release.Notify();
    if (Thread && !Thread->Terminated())
      Thread->Synchronize([] {}, "after");  // a withdrawn procedure would have run by now
    Thread.reset();
    EXPECT_EQ(Seen.Got.substr(0, Case.Got.size()), Case.Got) << Seen.Got;
    EXPECT_EQ(Seen.Where, Case.Where);
    EXPECT_EQ(Seen.Ends.load(), 1) << "resumed once";
    EXPECT_EQ(gRuns.load(), 0) << "a procedure that must not run ran";
    // A coroutine resumed off the data thread frees its frame there just
    // after its end, which nothing else reports.
    EXPECT_TRUE(YieldUntil([] { return gFrames.load() == 0; })) << "every frame is freed";
  }
}

// A thread that never started is discarded by the thread freeing it: the
// coroutine resumes there, inside the freeing.
TEST(ElegantThreadAwaitTest, AnAwaitOnAThreadNeverStartedResumesOnTheFreeingThread) {
  auto Thread = rtl::MakeSuspendedThread<TElegantThread>();
  TSeen Seen;
  Seen.Data = Thread.get();
  Seen.Starter = std::this_thread::get_id();
  [](TElegantThread& T, TSeen& S) -> TJob {
    try {
      co_await T.Schedule("never started");
      S.Got = "resumed";
    } catch (...) {
      S.Got = Raised();
    }
    S.End();
  }(*Thread, Seen);
  EXPECT_FALSE(Seen.Ended.Notified());
  std::thread::id Freer;
  std::thread Freeing([&] {
    Freer = std::this_thread::get_id();
    Thread.reset();
  });
  Freeing.join();
  ASSERT_TRUE(Seen.Ended.Notified()) << "resumed within the freeing";
  EXPECT_EQ(Seen.Where, "on another thread");
  EXPECT_NE(Seen.Got.find("soDiscardedDestroyed"), std::string::npos) << Seen.Got;
  EXPECT_EQ(gFrames.load(), 0);
}

// Deadlines around the time an await takes to be taken, behind a flood of
// requests, so that the deadline thread's withdrawal and the data thread's
// take meet: each await resumes once, and either its procedure ran once and
// it resumed on the data thread, or it never ran and the await raised
// soTimedOut.
TEST(ElegantThreadAwaitTest, ADeadlineRacingTheTakeResumesOnceAndRunsOnceOrNever) {
  constexpr int kRounds = 3000;
  constexpr int kSenders = 2;
  const std::chrono::nanoseconds Deadlines[] = {0ns, 500ns, 2us, 8us, 30us};
  auto Thread = rtl::MakeThread<TElegantThread>();
  struct TRound {
    std::atomic<int> Runs{0};
    std::atomic<int> Ends{0};
    bool OnData = false;
    TSyncOutcome Outcome = TSyncOutcome::soPending;
    TBaton Ended;
  };
  std::vector<TRound> Rounds(static_cast<std::size_t>(kRounds * kSenders));
  std::atomic<bool> Stop{false};
  std::thread Flood([&] {
    while (!Stop.load()) {
      if (Thread->PendingCount() >= 8) {
        std::this_thread::yield();
        continue;
      }
      Thread->Queue([] { (void)rtl::SpinFor([] { return false; }, 2us); }, "flood");
    }
  });
  const auto Await = [](TElegantThread& T, TRound& R, std::chrono::nanoseconds ADeadline) -> TJob {
    try {
      co_await T.Async([&R] { ++R.Runs; }, ADeadline, "raced");
      R.Outcome = TSyncOutcome::soDone;
    } catch (const ESyncFailure& E) {
      R.Outcome = E.Outcome();
    }
    R.OnData = rtl::TThread::CurrentThread() == &T;
    ++R.Ends;
    R.Ended.Notify();
  };
  std::vector<std::thread> Senders;
  for (int S = 0; S < kSenders; ++S) {
    Senders.emplace_back([&, S] {
      for (int I = 0; I < kRounds; ++I) {
        TRound& R = Rounds[static_cast<std::size_t>(S) * kRounds + static_cast<std::size_t>(I)];
        Await(*Thread, R, Deadlines[(I + S) % std::size(Deadlines)]);
        EXPECT_TRUE(R.Ended.WaitFor());
      }
    });
  }
  for (std::thread& Sender : Senders) Sender.join();
  Stop = true;
  Flood.join();
  Thread->Synchronize([] {}, "after");  // a withdrawn procedure would have run by now
  Thread.reset();
  int Withdrawn = 0;
  for (std::size_t I = 0; I < Rounds.size(); ++I) {
    const TRound& R = Rounds[I];
    ASSERT_EQ(R.Ends.load(), 1) << "await " << I;
    if (R.Outcome == TSyncOutcome::soTimedOut) {
      ++Withdrawn;
      ASSERT_EQ(R.Runs.load(), 0) << "await " << I << " was withdrawn and ran";
      ASSERT_FALSE(R.OnData) << "await " << I << " was withdrawn and resumed on the data thread";
    } else {
      ASSERT_EQ(R.Outcome, TSyncOutcome::soDone) << "await " << I;
      ASSERT_EQ(R.Runs.load(), 1) << "await " << I;
      ASSERT_TRUE(R.OnData) << "await " << I;
    }
  }
  EXPECT_GT(Withdrawn, 0);
  EXPECT_LT(Withdrawn, static_cast<int>(Rounds.size()));
  EXPECT_TRUE(YieldUntil([] { return gFrames.load() == 0; })) << "every frame is freed";
}

}  // namespace
