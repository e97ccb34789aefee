#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSync.h"
#include "rtl/Generics.h"
#include "toolkit/uElegantThread.h"

namespace {

using testsupport::TBaton;
using testsupport::TLog;
using testsupport::YieldUntil;
using toolkit::TElegantThread;

rtl::TThreadPtr<TElegantThread> NewThread() {
  return rtl::MakeThread<TElegantThread>(false);
}

// Receives the data thread's debug reports.
struct TReceiver {
  TLog Log;
  void OnMsg(const std::string& AMsg) { Log.Add(AMsg); }
  toolkit::TOnStatusMsg Callback() { return rtl::MethodOf<&TReceiver::OnMsg>(this); }
};

// Holds the data thread inside a request until released, so that requests
// sent meanwhile are known to be pending.
struct THold {
  TBaton Running, Release;
  void On(TElegantThread& AThread) {
    AThread.Queue(
        [this] {
          Running.Notify();
          ASSERT_TRUE(Release.WaitFor());
        },
        "hold");
    ASSERT_TRUE(Running.WaitFor());
  }
};

// Runs Synchronize on a thread of its own and keeps what it raised.
class TSender {
 public:
  TSender(TElegantThread& AThread, rtl::TThreadProcedure AProc, std::string AInfo)
      : FThread([this, &AThread, Proc = std::move(AProc), Info = std::move(AInfo)] {
          try {
            AThread.Synchronize(Proc, Info);
            FError = "returned normally";
          } catch (const rtl::Exception& E) {
            FError = E.Message();
          }
        }) {}
  // What Synchronize raised, once it has returned.
  std::string Error() {
    if (FThread.joinable()) FThread.join();
    return FError;
  }
  ~TSender() {
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::string FError;
  std::thread FThread;
};

TEST(SuperEventTest, IsAManualResetEventNamedByAFreshGuidAndNotSignalledAtFirst) {
  toolkit::TSuperEvent Event, Other;
  ASSERT_EQ(Event.Name().size(), 38u);
  EXPECT_EQ(Event.Name().front(), '{');
  EXPECT_EQ(Event.Name().back(), '}');
  EXPECT_NE(Event.Name(), Other.Name());
  EXPECT_EQ(Event.WaitFor(0), rtl::TWaitResult::wrTimeout);
  Event.SetEvent();
  EXPECT_EQ(Event.WaitFor(0), rtl::TWaitResult::wrSignaled);
  EXPECT_EQ(Event.WaitFor(0), rtl::TWaitResult::wrSignaled) << "a wait does not consume the signal";
}

TEST(SyncRecListTest, DestroyingTheListFreesEachRequestAndReleasesItsWaitingSender) {
  auto Token = std::make_shared<int>(1);
  std::weak_ptr<int> Watch = Token;
  toolkit::TSuperEvent Signal;  // the sender's, as in Synchronize
  toolkit::TSyncOutcome Outcome = toolkit::TSyncOutcome::soPending;
  {
    toolkit::TSyncRecList List;
    List.Add(toolkit::TSyncRec::New(
        {}, [T = std::move(Token)] {}, nullptr, nullptr, "queued"));
    List.Add(toolkit::TSyncRec::New({}, {}, &Signal, &Outcome, "waiting"));
    EXPECT_EQ(List[1]->DebugInfo(), "waiting");
  }
  EXPECT_TRUE(Watch.expired()) << "the queued request and its closure are freed";
  EXPECT_EQ(Signal.WaitFor(0), rtl::TWaitResult::wrSignaled) << "the sender is released; its signal is its own";
  EXPECT_EQ(Outcome, toolkit::TSyncOutcome::soDiscardedDestroyed);
}

TEST(ElegantThreadTest, RequestsOfOneSenderRunInOrderEachAfterThePreviousReturned) {
  auto Thread = NewThread();
  TLog Log;
  struct TTarget {
    TLog* Log;
    void Run() { Log->Add("method"); }
  } Target{&Log};
  for (int I = 1; I <= 3; ++I) {
    Thread->Queue(
        [&Log, I] {
          Log.Add("begin " + std::to_string(I));
          std::this_thread::yield();  // gives a second request a chance to overlap, were that possible
          Log.Add("end " + std::to_string(I));
        },
        "queued");
  }
  Thread->Queue(rtl::MethodOf<&TTarget::Run>(&Target), "queued method");
  Thread->Synchronize(rtl::MethodOf<&TTarget::Run>(&Target), "synchronized method");
  EXPECT_EQ(Log.Entries(),
            (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2", "begin 3", "end 3", "method", "method"}));
}

TEST(ElegantThreadTest, EveryRequestOfSeveralSendersRunsOnceInEachSendersOrder) {
  constexpr int kSenders = 4, kEach = 500;
  auto Thread = NewThread();
  // Touched only on the data thread, read here after a Synchronize.
  std::vector<std::vector<int>> Seen(kSenders);
  std::vector<std::thread> Senders;
  for (int S = 0; S < kSenders; ++S) {
    Senders.emplace_back([&, S] {
      for (int I = 0; I < kEach; ++I) {
        auto Record = [&Seen, S, I] { Seen[S].push_back(I); };
        if (I % 10 == 0)
          Thread->Synchronize(Record, "sync");
        else
          Thread->Queue(Record, "queue");
      }
    });
  }
  for (auto& Sender : Senders) Sender.join();
  Thread->Synchronize([] {}, "fence");
  for (int S = 0; S < kSenders; ++S) {
    SCOPED_TRACE("sender " + std::to_string(S));
    ASSERT_EQ(Seen[S].size(), static_cast<std::size_t>(kEach));
    for (int I = 0; I < kEach; ++I) ASSERT_EQ(Seen[S][I], I);
  }
}

TEST(ElegantThreadTest, SynchronizeReturnsOnlyAfterItsProcedureRanOnTheDataThread) {
  THold Hold;  // outlives the thread, whose held request refers to it
  auto Thread = NewThread();
  Hold.On(*Thread);
  rtl::TThread* RanOn = nullptr;
  TSender Sender(
      *Thread, [&] { RanOn = rtl::TThread::CurrentThread(); }, "sender");
  ASSERT_TRUE(YieldUntil([&] { return Thread->PendingCount() == 1; }));
  Hold.Release.Notify();
  EXPECT_EQ(Sender.Error(), "returned normally");
  EXPECT_EQ(RanOn, Thread.get());
}

TEST(ElegantThreadTest, ARaisingProcedureIsReportedAndItsSenderReturnsNormally) {
  auto Thread = NewThread();
  TReceiver Debug;
  Thread->SetOnDebugMsg(Debug.Callback());
  Thread->Queue([] { throw rtl::Exception("queued failure"); }, "q");
  EXPECT_NO_THROW(Thread->Synchronize([] { throw std::runtime_error("boom"); }, "from the test"));
  bool Next = false;
  Thread->Synchronize([&] { Next = true; }, "next");
  EXPECT_TRUE(Next) << "the thread goes on with the next request";
  EXPECT_EQ(Debug.Log.Entries(), (std::vector<std::string>{"DebugInfo:q\r\nErrMsg:queued failure",
                                                           "DebugInfo:from the test\r\nErrMsg:boom"}));
}

TEST(ElegantThreadTest, ARequestWithNeitherMethodNorClosureRunsNothingAndReleasesItsSender) {
  auto Thread = NewThread();
  TReceiver Debug;
  Thread->SetOnDebugMsg(Debug.Callback());
  Thread->Queue(rtl::TThreadMethod{}, "empty method");
  Thread->Queue(rtl::TThreadProcedure{}, "empty closure");
  EXPECT_NO_THROW(Thread->Synchronize(rtl::TThreadMethod{}, "empty method"));
  EXPECT_NO_THROW(Thread->Synchronize(rtl::TThreadProcedure{}, "empty closure"));
  EXPECT_TRUE(Debug.Log.Entries().empty());
}

TEST(ElegantThreadTest, ARequestQueuedFromInsideARequestRunsAfterIt) {
  auto Thread = NewThread();
  TElegantThread* Self = Thread.get();
  TLog Log;
  TBaton Done;
  Thread->Queue(
      [&] {
        Self->Queue(
            [&] {
              Log.Add("inner");
              Done.Notify();
            },
            "inner");
        Log.Add("outer end");
      },
      "outer");
  ASSERT_TRUE(Done.WaitFor());
  EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"outer end", "inner"}));
}

TEST(ElegantThreadTest, SynchronizeFromInsideARequestOnTheSameThreadRaisesAtOnce) {
  auto Thread = NewThread();
  TElegantThread* Self = Thread.get();
  auto Token = std::make_shared<int>(1);
  std::weak_ptr<int> Watch = Token;
  std::string Error;
  bool InnerRan = false;
  Thread->Synchronize(
      [&, Token = std::move(Token)]() mutable {
        try {
          Self->Synchronize([&InnerRan, T = std::move(Token)] { InnerRan = true; }, "inner");
        } catch (const rtl::Exception& E) {
          Error = E.Message();
        }
      },
      "outer");
  EXPECT_EQ(Error,
            "Synchronize: called from a request running on this same data thread; the request would wait for ever "
            "behind the one that waits for it (DebugInfo:inner)");
  EXPECT_FALSE(InnerRan);
  EXPECT_TRUE(Watch.expired()) << "the refused closure is released";
}

TEST(ElegantThreadTest, PendingRequestsAreDiscardedUnrunWhenTheThreadIsDestroyed) {
  auto Thread = NewThread();
  TElegantThread* Self = Thread.get();  // the requests' view; the owner's pointer is cleared while freeing
  TBaton Running;
  std::string RefusedWhileDestroying;
  // Holds the thread until destruction has begun, then tries to send more.
  Thread->Queue(
      [&] {
        Running.Notify();
        ASSERT_TRUE(YieldUntil([&] { return Self->Terminated(); }));
        try {
          Self->Queue([] {}, "late");
        } catch (const rtl::Exception& E) {
          RefusedWhileDestroying = E.Message();
        }
      },
      "hold");
  ASSERT_TRUE(Running.WaitFor());
  auto Token = std::make_shared<int>(1);
  std::weak_ptr<int> Watch = Token;
  std::atomic<bool> QueuedRan{false}, SyncRan{false};
  Thread->Queue([&QueuedRan, Token = std::move(Token)] { QueuedRan = true; }, "queued");
  TSender Waiting(
      *Thread, [&] { SyncRan = true; }, "waiting sender");
  ASSERT_TRUE(YieldUntil([&] { return Thread->PendingCount() == 2; }));
  Thread.reset();
  EXPECT_EQ(Waiting.Error(),
            "Synchronize: the request was discarded because the data thread was destroyed; its procedure never ran "
            "(DebugInfo:waiting sender)");
  EXPECT_FALSE(QueuedRan.load());
  EXPECT_FALSE(SyncRan.load());
  EXPECT_TRUE(Watch.expired()) << "the queued closure is released";
  EXPECT_EQ(RefusedWhileDestroying,
            "Queue: the data thread has been terminated, is being destroyed or its loop has ended; the request was "
            "not sent, as it could never run (DebugInfo:late)");
}

// Pauses freeing right after its stop request, before the terminated flag.
class TPausingThread : public TElegantThread {
 public:
  using TElegantThread::TElegantThread;
  TBaton Stopped, GoOn;
  void StopThread() override {
    TElegantThread::StopThread();
    if (!Stopped.Notified()) {
      Stopped.Notify();
      EXPECT_TRUE(GoOn.WaitFor());
    }
  }

 protected:
  ~TPausingThread() override = default;
};

TEST(ElegantThreadTest, NoRequestStartsOnceFreeingHasBegun) {
  auto Thread = rtl::MakeThread<TPausingThread>(false);
  TPausingThread* Self = Thread.get();
  TBaton Running, NextRan;
  // Runs until freeing asks it to stop, and returns then, while freeing is
  // paused before the terminated flag.
  Thread->Queue(
      [&] {
        Running.Notify();
        EXPECT_TRUE(YieldUntil([&] { return Self->WaitStop(); }));
      },
      "returns on the stop request");
  Thread->Queue([&] { NextRan.Notify(); }, "pending");
  ASSERT_TRUE(Running.WaitFor());
  std::thread Freeing([&] { Thread.reset(); });
  ASSERT_TRUE(Self->Stopped.WaitFor());
  // Were the pending request to start, it would within this pause; the
  // bound only gives it ample time to.
  EXPECT_FALSE(NextRan.WaitFor(200)) << "a request started after freeing had begun";
  Self->GoOn.Notify();
  Freeing.join();
  EXPECT_FALSE(NextRan.Notified());
}

TEST(ElegantThreadTest, ATerminatedThreadReleasesItsPendingSendersAndRefusesNewRequests) {
  THold Hold;  // outlives the thread, whose held request refers to it
  auto Thread = NewThread();
  Hold.On(*Thread);
  TSender Waiting(
      *Thread, [] {}, "waiting sender");
  ASSERT_TRUE(YieldUntil([&] { return Thread->PendingCount() == 1; }));
  Thread->Terminate();
  Hold.Release.Notify();  // the loop sees the flag once the held request returns
  EXPECT_EQ(Waiting.Error(),
            "Synchronize: the request was discarded because the data thread was terminated; its procedure never ran "
            "(DebugInfo:waiting sender)");
  auto Token = std::make_shared<int>(1);
  std::weak_ptr<int> Watch = Token;
  EXPECT_THROW(Thread->Queue([T = std::move(Token)] {}, "after"), rtl::Exception);
  EXPECT_TRUE(Watch.expired()) << "the refused closure is released";
  EXPECT_THROW(Thread->Synchronize([] {}, "after"), rtl::Exception);
}

TEST(ElegantThreadTest, ANonStandardObjectReleasesItsSenderEndsTheLoopAndDiscardsTheRest) {
  THold Hold;  // outlives the thread, whose held request refers to it
  auto Thread = NewThread();
  Hold.On(*Thread);
  TSender Raising(
      *Thread, [] { throw 42; }, "raising");
  ASSERT_TRUE(YieldUntil([&] { return Thread->PendingCount() == 1; }));
  TSender Behind(
      *Thread, [] {}, "behind");
  ASSERT_TRUE(YieldUntil([&] { return Thread->PendingCount() == 2; }));
  auto Token = std::make_shared<int>(1);
  std::weak_ptr<int> Watch = Token;
  Thread->Queue([T = std::move(Token)] {}, "queued behind");
  Hold.Release.Notify();
  EXPECT_EQ(Raising.Error(),
            "Synchronize: the request raised an object not derived from std::exception, which ended the data "
            "thread's loop (DebugInfo:raising)");
  EXPECT_EQ(Behind.Error(),
            "Synchronize: the request was discarded because the data thread's loop ended on an object not derived "
            "from std::exception; its procedure never ran (DebugInfo:behind)");
  ASSERT_TRUE(YieldUntil([&] { return Thread->Finished(); }));
  EXPECT_TRUE(Watch.expired()) << "the queued closure is released by the time the loop has ended";
  ASSERT_NE(Thread->FatalException(), nullptr);
  EXPECT_THROW(std::rethrow_exception(Thread->FatalException()), int);
  EXPECT_THROW(Thread->Queue([] {}, "after the end"), rtl::Exception);
  EXPECT_THROW(Thread->Synchronize([] {}, "after the end"), rtl::Exception);
}

TEST(ElegantThreadTest, AThrowingDebugCallbackStillReleasesTheSender) {
  auto Thread = NewThread();
  struct TThrower {
    void OnMsg(const std::string&) { throw std::runtime_error("callback"); }
  } Thrower;
  Thread->SetOnDebugMsg(rtl::MethodOf<&TThrower::OnMsg>(&Thrower));
  EXPECT_NO_THROW(Thread->Synchronize([] { throw std::runtime_error("request"); }, "reported"));
  // The callback throws again on the loop's own report, which ends the loop.
  ASSERT_TRUE(YieldUntil([&] { return Thread->Finished(); }));
  EXPECT_THROW(Thread->Synchronize([] {}, "after the end"), rtl::Exception);
}

// A request whose report raises ends its run on the loop's own report,
// after which requests still pending must run: the data thread has to
// trigger itself on that path too, as a sender appending behind them does
// not. The callback then either only notes the report, or hands the thread
// a procedure of its own, which replaces the data thread's in the slot
// until the next request is sent: that request must put it back.
TEST(ElegantThreadTest, RequestsBehindOneWhoseReportRaisedStillRun) {
  enum class TOnLoopReport : std::uint8_t { olNote, olHandInOwn };
  for (const TOnLoopReport Then : {TOnLoopReport::olNote, TOnLoopReport::olHandInOwn}) {
    SCOPED_TRACE(Then == TOnLoopReport::olNote ? "notes the loop's report" : "hands in its own procedure");
    struct TCallback {
      TOnLoopReport Then = TOnLoopReport::olNote;
      TElegantThread* Thread = nullptr;
      TBaton Done;  // the loop's report was handled, or the own procedure ran
      void OnMsg(const std::string& AMsg) {
        if (AMsg.starts_with("DebugInfo:")) throw std::runtime_error("callback");
        if (Then == TOnLoopReport::olHandInOwn)
          Thread->ExeProcInThread([this] { Done.Notify(); });
        else
          Done.Notify();
      }
    } Callback;
    THold Hold;  // these outlive the thread, whose requests refer to them
    TLog Log;
    auto Thread = NewThread();
    Callback.Then = Then;
    Callback.Thread = Thread.get();
    Thread->SetOnDebugMsg(rtl::MethodOf<&TCallback::OnMsg>(&Callback));
    Hold.On(*Thread);
    Thread->Queue([] { throw std::runtime_error("request"); }, "raising");
    Thread->Queue([&] { Log.Add("behind"); }, "behind");  // appended behind a pending one: no trigger
    Hold.Release.Notify();
    ASSERT_TRUE(Callback.Done.WaitFor());
    Thread->Queue([&] { Log.Add("after"); }, "after");
    EXPECT_TRUE(YieldUntil([&] { return Log.Entries().size() == 2; }));
    EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"behind", "after"}));
  }
}

TEST(ElegantThreadTest, AFailedAppendFreesTheRequestReleasesTheLockAndReachesTheSender) {
  auto Thread = NewThread();
  std::atomic<int> Runs{0};
  for (const bool Wait : {false, true}) {
    SCOPED_TRACE(Wait ? "Synchronize" : "Queue");
    auto Token = std::make_shared<int>(1);
    std::weak_ptr<int> Watch = Token;
    auto Request = [&Runs, T = std::move(Token)] { ++Runs; };
    rtl::FailNextListAddForTesting();
    if (Wait)
      EXPECT_THROW(Thread->Synchronize(std::move(Request), "fails"), std::bad_alloc);
    else
      EXPECT_THROW(Thread->Queue(std::move(Request), "fails"), std::bad_alloc);
    EXPECT_TRUE(Watch.expired()) << "the request and its closure are freed";
    EXPECT_EQ(Thread->PendingCount(), 0);
    Thread->Synchronize([] {}, "next");  // the lock was released and the thread still serves
  }
  EXPECT_EQ(Runs.load(), 0);
}

}  // namespace
