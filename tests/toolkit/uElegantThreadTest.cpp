#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <version>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

#include "DataThreadHold.h"
#include "TestReceiver.h"
#include "TestSync.h"
#include "rtl/Spin.h"
#include "toolkit/uElegantThread.h"

namespace {

using testsupport::TBaton;
using testsupport::THold;
using testsupport::TLog;
using testsupport::TReceiver;
using testsupport::YieldUntil;
using toolkit::ESyncFailure;
using toolkit::TElegantThread;
using toolkit::TSyncOutcome;
using toolkit::TSyncRec;
using toolkit::TSyncRecList;

rtl::TThreadPtr<TElegantThread> NewThread() {
  return rtl::MakeThread<TElegantThread>(false);
}

// What a failure's message says beyond its outcome's words (which the
// outcome itself is checked for): the call it names and the sender's text it
// ends with, as "Synchronize ... (DebugInfo:inner)".
std::string CallAndText(const std::string& AMessage) {
  const std::size_t Colon = AMessage.find(": ");
  const std::size_t Text = AMessage.rfind(" (DebugInfo:");
  if (Colon == std::string::npos || Text == std::string::npos || !AMessage.ends_with(")"))
    return "neither call nor text in: " + AMessage;
  return AMessage.substr(0, Colon) + " ..." + AMessage.substr(Text);
}

// Runs Synchronize on a thread of its own and keeps what it raised.
class TSender {
 public:
  TSender(TElegantThread& AThread, rtl::TThreadProcedure AProc, std::string AInfo)
      : FThread([this, &AThread, Proc = std::move(AProc), Info = std::move(AInfo)] {
          try {
            AThread.Synchronize(Proc, Info);
            FError = "returned normally";
          } catch (const toolkit::ESyncFailure& E) {
            FError = CallAndText(E.Message());
            FMessage = E.Message();
            FOutcome = E.Outcome();
          } catch (const rtl::Exception& E) {
            FError = "not an ESyncFailure: " + E.Message();
          }
        }) {}
  // What Synchronize raised (as CallAndText gives it), once it has returned.
  std::string Error() {
    if (FThread.joinable()) FThread.join();
    return FError;
  }
  // The outcome its ESyncFailure carried (soDone when it returned normally),
  // once it has returned.
  TSyncOutcome Outcome() {
    if (FThread.joinable()) FThread.join();
    return FOutcome;
  }
  // Its ESyncFailure's whole message (empty when it returned normally), once
  // it has returned.
  std::string Message() {
    if (FThread.joinable()) FThread.join();
    return FMessage;
  }
  ~TSender() {
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::string FError;
  std::string FMessage;
  TSyncOutcome FOutcome = TSyncOutcome::soDone;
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

// Requests of every shape fill several chunks of the list while the thread
// is held: texts around the unit size, at the inline limit and beyond it
// (kept on the heap), callables small and too large to store inline, some
// raising. Drained, they run in order and report their own texts; freed
// unrun, every callable is released.
TEST(ElegantThreadTest, RequestsOfEveryShapeKeepTheirOrderAndTextsAcrossChunks) {
  const std::vector<std::size_t> TextLengths{0, 1, 15, 16, 17, 64, 1024, 1025, 5000};
  constexpr int kRequests = 3 * toolkit::TSyncRecList::kChunkUnits / 2;  // at least two units each
  for (const bool Drain : {true, false}) {
    SCOPED_TRACE(Drain ? "drained" : "freed unrun");
    auto Token = std::make_shared<int>(1);
    std::weak_ptr<int> Watch = Token;
    THold Hold;
    TReceiver Debug;
    std::vector<int> Ran;  // touched on the data thread only, read after a Synchronize
    std::vector<std::string> Expected;
    auto Thread = NewThread();
    Thread->SetOnDebugMsg(Debug.Callback());
    Hold.On(*Thread);
    for (int I = 0; I < kRequests; ++I) {
      const std::string Text(TextLengths[I % TextLengths.size()], static_cast<char>('a' + I % 26));
      if (I % 7 == 0) {
        Thread->Queue([I, Token] { throw std::runtime_error(std::to_string(I)); }, Text);
        Expected.push_back("DebugInfo:" + Text + "\r\nErrMsg:" + std::to_string(I));
      } else if (I % 3 == 0) {
        Thread->Queue([&Ran, I, Token, Pad = std::array<char, 64>{}] { Ran.push_back(I + Pad[0]); }, Text);
      } else {
        Thread->Queue([&Ran, I, Token] { Ran.push_back(I); }, Text);
      }
    }
    EXPECT_EQ(Thread->PendingCount(), kRequests);
    Token.reset();
    if (Drain) {
      Hold.Release.Notify();
      Thread->Synchronize([] {}, "fence");
      std::vector<int> Order;
      for (int I = 0; I < kRequests; ++I)
        if (I % 7 != 0) Order.push_back(I);
      EXPECT_EQ(Ran, Order);
      EXPECT_EQ(Debug.Log.Entries(), Expected);
      EXPECT_EQ(Thread->PendingCount(), 0);
    } else {
      // Freeing waits for the held request: release it once freeing has
      // asked it to stop.
      std::thread Release([&Hold, Self = Thread.get()] {
        EXPECT_TRUE(YieldUntil([&] { return Self->WaitStop(); }));
        Hold.Release.Notify();
      });
      Thread.reset();
      Release.join();
      EXPECT_TRUE(Ran.empty());
    }
    EXPECT_TRUE(Watch.expired()) << "every callable is released";
  }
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
  TSyncOutcome Outcome = TSyncOutcome::soPending;
  bool InnerRan = false;
  Thread->Synchronize(
      [&, Token = std::move(Token)]() mutable {
        try {
          Self->Synchronize([&InnerRan, T = std::move(Token)] { InnerRan = true; }, "inner");
        } catch (const ESyncFailure& E) {
          Error = CallAndText(E.Message());
          Outcome = E.Outcome();
        }
      },
      "outer");
  EXPECT_EQ(Error, "Synchronize ... (DebugInfo:inner)");
  EXPECT_EQ(Outcome, TSyncOutcome::soNotSentOwnThread);
  EXPECT_FALSE(InnerRan);
  EXPECT_TRUE(Watch.expired()) << "the refused closure is released";
}

TEST(ElegantThreadTest, PendingRequestsAreDiscardedUnrunWhenTheThreadIsDestroyed) {
  auto Thread = NewThread();
  TElegantThread* Self = Thread.get();  // the requests' view; the owner's pointer is cleared while freeing
  TBaton Running;
  std::string RefusedWhileDestroying;
  TSyncOutcome RefusedOutcome = TSyncOutcome::soPending;
  // Holds the thread until destruction has begun, then tries to send more.
  Thread->Queue(
      [&] {
        Running.Notify();
        ASSERT_TRUE(YieldUntil([&] { return Self->Terminated(); }));
        try {
          Self->Queue([] {}, "late");
        } catch (const ESyncFailure& E) {
          RefusedWhileDestroying = CallAndText(E.Message());
          RefusedOutcome = E.Outcome();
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
  EXPECT_EQ(Waiting.Error(), "Synchronize ... (DebugInfo:waiting sender)");
  EXPECT_EQ(Waiting.Outcome(), TSyncOutcome::soDiscardedDestroyed);
  EXPECT_FALSE(QueuedRan.load());
  EXPECT_FALSE(SyncRan.load());
  EXPECT_TRUE(Watch.expired()) << "the queued closure is released";
  EXPECT_EQ(RefusedWhileDestroying, "Queue ... (DebugInfo:late)");
  EXPECT_EQ(RefusedOutcome, TSyncOutcome::soNotSent);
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
  EXPECT_EQ(Waiting.Error(), "Synchronize ... (DebugInfo:waiting sender)");
  EXPECT_EQ(Waiting.Outcome(), TSyncOutcome::soDiscardedTerminated);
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
  EXPECT_EQ(Raising.Error(), "Synchronize ... (DebugInfo:raising)");
  EXPECT_EQ(Behind.Error(), "Synchronize ... (DebugInfo:behind)");
  EXPECT_EQ(Raising.Outcome(), TSyncOutcome::soRaisedOther);
  EXPECT_EQ(Behind.Outcome(), TSyncOutcome::soDiscardedLoopEnded);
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

// What a thread's FatalException holds, in words.
std::string FatalText(const std::exception_ptr& AFatal) {
  if (AFatal == nullptr) return "nothing";
  try {
    std::rethrow_exception(AFatal);
  } catch (const std::exception& E) {
    return std::string("std::exception: ") + E.what();
  } catch (int Code) {
    return "int " + std::to_string(Code);
  } catch (...) {
    return "something else";
  }
}

// A sender waiting behind the running request, whichever way the loop then
// ends, is told so by an outcome and a message that are both true, and
// FatalException holds what ended the loop, if anything did.
TEST(ElegantThreadTest, AWaitingSenderIsToldHowTheLoopEnded) {
  enum class TEnd : std::uint8_t { enRaisedOther, enReportRaised, enTerminated, enFreed };
  struct TCase {
    const char* Name;
    TEnd End;
    TSyncOutcome Outcome;
    const char* Says;   // words the sender's message holds
    const char* Fatal;  // FatalText of the thread; null where it is freed
  };
  const TCase Cases[] = {
      {"the running request raises an object not derived from std::exception", TEnd::enRaisedOther,
       TSyncOutcome::soDiscardedLoopEnded, "an object raised on the data thread ended its loop", "int 42"},
      {"the debug callback raises a std::exception while reporting the running request's", TEnd::enReportRaised,
       TSyncOutcome::soDiscardedLoopEnded, "an object raised on the data thread ended its loop",
       "std::exception: debug callback"},
      {"Terminate, seen when the running request returns", TEnd::enTerminated, TSyncOutcome::soDiscardedTerminated,
       "the data thread was terminated", "nothing"},
      {"freeing", TEnd::enFreed, TSyncOutcome::soDiscardedDestroyed, "the data thread was destroyed", nullptr},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TBaton Running, Gate;  // these outlive the thread, whose request refers to them
    auto Thread = NewThread();
    TElegantThread* Self = Thread.get();  // for the freeing row, while the owner's pointer is reset
    if (Case.End == TEnd::enReportRaised)
      Thread->SetOnDebugMsg([](const std::string&) { throw std::runtime_error("debug callback"); });
    Thread->Queue(
        [&Running, &Gate, End = Case.End] {
          Running.Notify();
          ASSERT_TRUE(Gate.WaitFor());
          if (End == TEnd::enRaisedOther) throw 42;
          if (End == TEnd::enReportRaised) throw std::runtime_error("request");
        },
        "running");
    ASSERT_TRUE(Running.WaitFor());
    TSender Waiting(
        *Thread, [] {}, "waiting");
    ASSERT_TRUE(YieldUntil([&] { return Self->PendingCount() == 1; }));
    testsupport::TJoiningThread Freeing;
    if (Case.End == TEnd::enTerminated) Thread->Terminate();
    if (Case.End == TEnd::enFreed) {
      Freeing = testsupport::TJoiningThread([&Thread] { Thread.reset(); });
      // Freeing has begun once it has asked the running request to stop.
      ASSERT_TRUE(YieldUntil([&] { return Self->WaitStop(); }));
    }
    Gate.Notify();
    EXPECT_EQ(Waiting.Outcome(), Case.Outcome);
    EXPECT_NE(Waiting.Message().find(Case.Says), std::string::npos) << Waiting.Message();
    if (Freeing.joinable()) Freeing.join();
    if (Case.Fatal != nullptr) {
      Thread->WaitFor();
      EXPECT_EQ(FatalText(Thread->FatalException()), Case.Fatal);
    }
  }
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

// A procedure handed in with ExeProcInThread (the misuse the header warns
// of) takes over after the running request; the requests pending behind it
// wait for the next send, which puts the request processing back.
TEST(ElegantThreadTest, AProcedureHandedInReplacesTheProcessingUntilTheNextSend) {
  auto Thread = NewThread();
  TElegantThread* Self = Thread.get();
  TLog Log;
  TBaton Pending, OwnRan;
  Thread->Queue(
      [&] {
        ASSERT_TRUE(Pending.WaitFor());
        Self->ExeProcInThread([&] {
          Log.Add("own");
          OwnRan.Notify();
        });
        Log.Add("running");
      },
      "running");
  Thread->Queue([&] { Log.Add("pending"); }, "pending");
  Pending.Notify();
  ASSERT_TRUE(OwnRan.WaitFor());
  EXPECT_EQ(Thread->PendingCount(), 1);
  Thread->Synchronize([&] { Log.Add("next"); }, "next");
  EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"running", "own", "pending", "next"}));
}

// What copying a callable raises reaches the sender before anything is
// sent: nothing is left in the list and the thread serves on.
TEST(ElegantThreadTest, ACallableWhoseCopyRaisesIsNotSent) {
  struct TRaisingCopy {
    std::atomic<int>* Runs;
    std::shared_ptr<int> Token;
    TRaisingCopy(std::atomic<int>* ARuns, std::shared_ptr<int> AToken) : Runs(ARuns), Token(std::move(AToken)) {}
    TRaisingCopy(const TRaisingCopy& /*AOther*/) : Runs(nullptr) { throw std::bad_alloc(); }
    TRaisingCopy(TRaisingCopy&&) noexcept = default;
    TRaisingCopy& operator=(const TRaisingCopy&) = delete;
    TRaisingCopy& operator=(TRaisingCopy&&) = delete;
    ~TRaisingCopy() = default;
    void operator()() const { ++*Runs; }
  };
  auto Thread = NewThread();
  std::atomic<int> Runs{0};
  auto Token = std::make_shared<int>(1);
  const TRaisingCopy Request(&Runs, Token);
  EXPECT_THROW(Thread->Queue(Request, "fails"), std::bad_alloc);
  EXPECT_EQ(Token.use_count(), 2) << "only the test's own copy holds it";
  EXPECT_EQ(Thread->PendingCount(), 0);
  Thread->Synchronize(Request, "waits where it is: nothing is copied");
  Thread->Synchronize([] {}, "next");
  EXPECT_EQ(Runs.load(), 1);
}

// --- Call ------------------------------------------------------------------

const char* OutcomeName(TSyncOutcome AOutcome) {
  switch (AOutcome) {
    case TSyncOutcome::soPending: return "soPending";
    case TSyncOutcome::soDone: return "soDone";
    case TSyncOutcome::soRaisedOther: return "soRaisedOther";
    case TSyncOutcome::soDiscardedDestroyed: return "soDiscardedDestroyed";
    case TSyncOutcome::soDiscardedTerminated: return "soDiscardedTerminated";
    case TSyncOutcome::soDiscardedLoopEnded: return "soDiscardedLoopEnded";
    case TSyncOutcome::soNotSent: return "soNotSent";
    case TSyncOutcome::soNotSentOwnThread: return "soNotSentOwnThread";
    case TSyncOutcome::soTimedOut: return "soTimedOut";
    case TSyncOutcome::soCancelled: return "soCancelled";
    case TSyncOutcome::soWaitCycle: return "soWaitCycle";
  }
  return "no such outcome";
}

// Raised by the procedures below: a std::exception with a value of its own,
// and an object not derived from std::exception.
struct TStdError : std::runtime_error {
  TStdError(const char* AWhat, int ACode) : std::runtime_error(AWhat), Code(ACode) {}
  int Code;
};
struct TOther {
  int Code;
};
// Where the procedure saw the object it raised, to tell the same object
// from a copy.
std::atomic<const void*> gRaisedAt{nullptr};

// Runs ACall and says what came back: its own description when it returned,
// otherwise what it raised.
std::string Describe(const std::function<std::string()>& ACall) {
  try {
    return ACall();
  } catch (const ESyncFailure& E) {
    return std::string("ESyncFailure ") + OutcomeName(E.Outcome()) + ": " + CallAndText(E.Message());
  } catch (const TStdError& E) {
    return std::string(&E == gRaisedAt.load() ? "raised the same " : "raised a copy of a ") + "TStdError: " + E.what() +
           ", code " + std::to_string(E.Code);
  } catch (const TOther& E) {
    return std::string(&E == gRaisedAt.load() ? "raised the same " : "raised a copy of a ") + "TOther, code " +
           std::to_string(E.Code);
  } catch (...) {
    return "raised something else";
  }
}

struct TCallCase {
  const char* Name;
  // Makes the calls and describes what came back. It may free the thread.
  std::function<std::string(rtl::TThreadPtr<TElegantThread>& AThread)> Act;
  std::string Expected;
};

// Every way a Call ends. In each, nothing reaches the debug callback, and a
// thread the case leaves alive goes on serving.
TEST(ElegantThreadCallTest, HandsBackWhatTheProcedureReturnedOrRaised) {
  const TCallCase Cases[] = {
      {"a value, computed on the data thread",
       [](auto& T) {
         const rtl::TThread* RanOn = T->Call([] { return rtl::TThread::CurrentThread(); }, "where");
         return std::string(RanOn == T.get() ? "returned the data thread" : "returned another thread");
       },
       "returned the data thread"},
      {"a move-only value from a move-only callable",
       [](auto& T) {
         auto Result = T->Call([P = std::make_unique<std::string>("moved")]() mutable { return std::move(P); });
         return "returned " + *Result;
       },
       "returned moved"},
      {"a reference",
       [](auto& T) {
         static int Field = 0;
         int& Result = T->Call([]() -> int& { return Field; }, "reference");
         return std::string(&Result == &Field ? "returned the field itself" : "returned a copy");
       },
       "returned the field itself"},
      {"nothing: what the procedure wrote is seen after the return",
       [](auto& T) {
         int Seen = 0;  // written on the data thread, read here after the call
         T->Call([&Seen] { Seen = 7; }, "void");
         return "returned, the procedure set " + std::to_string(Seen);
       },
       "returned, the procedure set 7"},
      {"nothing, for an empty method",
       [](auto& T) {
         T->Call(rtl::TThreadMethod{}, "empty method");
         T->Call(rtl::TThreadProcedure{}, "empty closure");
         return std::string("returned");
       },
       "returned"},
      {"a std::exception",
       [](auto& T) {
         return Describe([&]() -> std::string {
           T->Call(
               [] {
                 try {
                   throw TStdError("boom", 7);
                 } catch (const TStdError& E) {
                   gRaisedAt = &E;
                   throw;
                 }
               },
               "raising");
           return "returned";
         });
       },
       "raised the same TStdError: boom, code 7"},
      {"an object not derived from std::exception",
       [](auto& T) {
         return Describe([&]() -> std::string {
           return std::to_string(T->Call(
               []() -> int {
                 try {
                   throw TOther{9};
                 } catch (const TOther& E) {
                   gRaisedAt = &E;
                   throw;
                 }
               },
               "raising"));
         });
       },
       "raised the same TOther, code 9"},
      {"from a request on its own data thread",
       [](auto& T) {
         TElegantThread* Self = T.get();
         bool InnerRan = false;
         const std::string Inner = T->Call(
             [&] {
               return Describe([&]() -> std::string {
                 Self->Call([&InnerRan] { InnerRan = true; }, "inner");
                 return "returned";
               });
             },
             "outer");
         return Inner + (InnerRan ? " (inner ran)" : "");
       },
       "ESyncFailure soNotSentOwnThread: Call ... (DebugInfo:inner)"},
      {"discarded when the thread is destroyed",
       [](auto& T) {
         THold Hold;  // outlives the thread, whose held request refers to it
         Hold.On(*T);
         TElegantThread* Self = T.get();
         std::atomic<bool> Ran{false};
         std::string Got;
         std::thread Sender([&] {
           Got = Describe([&]() -> std::string {
             return std::to_string(Self->Call(
                 [&Ran] {
                   Ran = true;
                   return 1;
                 },
                 "discarded"));
           });
         });
         EXPECT_TRUE(YieldUntil([&] { return Self->PendingCount() == 1; }));
         // Freeing waits for the held request: release it once freeing has
         // asked it to stop.
         std::thread Release([&Hold, Self] {
           EXPECT_TRUE(YieldUntil([&] { return Self->WaitStop(); }));
           Hold.Release.Notify();
         });
         T.reset();
         Release.join();
         Sender.join();
         return Got + (Ran ? " (ran)" : "");
       },
       "ESyncFailure soDiscardedDestroyed: Call ... (DebugInfo:discarded)"},
      {"refused, without a text, once the thread is terminated",
       [](auto& T) {
         T->Terminate();
         bool Ran = false;
         return Describe([&]() -> std::string {
                  T->Call([&Ran] { Ran = true; });
                  return "returned";
                }) +
                (Ran ? " (ran)" : "");
       },
       "ESyncFailure soNotSent: Call ... (DebugInfo:)"},
  };
  for (const TCallCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    gRaisedAt = nullptr;
    TReceiver Debug;  // outlives the thread
    auto Thread = NewThread();
    Thread->SetOnDebugMsg(Debug.Callback());
    EXPECT_EQ(Case.Act(Thread), Case.Expected);
    if (Thread && !Thread->Terminated()) {
      EXPECT_EQ(Thread->Call([] { return 5; }, "next"), 5) << "the thread goes on with the next request";
      EXPECT_FALSE(Thread->Finished());
    }
    Thread.reset();
    EXPECT_TRUE(Debug.Log.Entries().empty()) << "nothing is reported: " << Debug.Log.Entries().front();
  }
}

// --- Deadlines: withdrawn or run -------------------------------------------

using namespace std::chrono_literals;
using toolkit::TDeadline;
using toolkit::TDrainResult;

// Runs ASend on a thread of its own and keeps how it ended: soDone when it
// returned, else the outcome and message of the ESyncFailure it raised.
class TAsyncSend {
 public:
  explicit TAsyncSend(std::function<void()> ASend)
      : FThread([this, Send = std::move(ASend)] {
          try {
            Send();
          } catch (const ESyncFailure& E) {
            FOutcome = E.Outcome();
            FMessage = E.Message();
          }
          FEnded.Notify();
        }) {}
  TAsyncSend(const TAsyncSend&) = delete;
  TAsyncSend& operator=(const TAsyncSend&) = delete;
  ~TAsyncSend() { Join(); }
  // Whether it has ended, without waiting.
  [[nodiscard]] bool Ended() const { return FEnded.Notified(); }
  [[nodiscard]] bool WaitFor(rtl::TTimeout ATimeout = testsupport::kHandshakeMs) { return FEnded.WaitFor(ATimeout); }
  TSyncOutcome Outcome() {
    Join();
    return FOutcome;
  }
  std::string Message() {
    Join();
    return FMessage;
  }

 private:
  void Join() {
    if (FThread.joinable()) FThread.join();
  }
  TSyncOutcome FOutcome = TSyncOutcome::soDone;
  std::string FMessage;
  TBaton FEnded;
  std::thread FThread;
};

// What keeps the data thread busy while a timed send waits behind it.
enum class TBusyWith : std::uint8_t {
  bwQueued,   // a queued request
  bwWaiting,  // a request whose sender waits in Synchronize (its text is in that sender's frame)
  bwForeign,  // a procedure handed in with ExeProcInThread: no request at all
};

TEST(ElegantThreadDeadlineTest, ARequestIsWithdrawnBeforeItStartsOrRunsToItsEnd) {
  enum class TStage : std::uint8_t { stWithdrawn, stStartedBeforeEndsAfter, stEndsBefore };
  struct TCase {
    const char* Name;
    bool UseCall;
    TStage Stage;
    TBusyWith Busy;
    const char* Running;  // what the message says ran meanwhile
  };
  const TCase Cases[] = {
      {"Synchronize withdrawn behind a queued request", false, TStage::stWithdrawn, TBusyWith::bwQueued,
       "running \"busy\""},
      {"Synchronize withdrawn behind a waiting sender's request", false, TStage::stWithdrawn, TBusyWith::bwWaiting,
       "running \"busy\""},
      {"Synchronize withdrawn behind a foreign procedure", false, TStage::stWithdrawn, TBusyWith::bwForeign,
       "running no request"},
      {"Call withdrawn behind a queued request", true, TStage::stWithdrawn, TBusyWith::bwQueued, "running \"busy\""},
      {"Synchronize started before, ends after its deadline", false, TStage::stStartedBeforeEndsAfter,
       TBusyWith::bwQueued, ""},
      {"Call started before, ends after its deadline", true, TStage::stStartedBeforeEndsAfter, TBusyWith::bwQueued, ""},
      {"Synchronize ends before its deadline", false, TStage::stEndsBefore, TBusyWith::bwQueued, ""},
      {"Call ends before its deadline", true, TStage::stEndsBefore, TBusyWith::bwQueued, ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TBaton BusyRunning, BusyRelease, Started, Release;
    std::atomic<int> Runs{0};
    auto Thread = NewThread();
    const auto Busy = [&] {
      BusyRunning.Notify();
      EXPECT_TRUE(BusyRelease.WaitFor());
    };
    std::unique_ptr<TAsyncSend> BusySender;
    if (Case.Stage == TStage::stWithdrawn) {
      switch (Case.Busy) {
        case TBusyWith::bwQueued: Thread->Queue(Busy, "busy"); break;
        case TBusyWith::bwWaiting:
          BusySender = std::make_unique<TAsyncSend>([&] { Thread->Synchronize(Busy, "busy"); });
          break;
        case TBusyWith::bwForeign: Thread->ExeProcInThread(rtl::TThreadProcedure(Busy)); break;
      }
      ASSERT_TRUE(BusyRunning.WaitFor());
    }
    const auto Procedure = [&] {
      ++Runs;
      if (Case.Stage == TStage::stStartedBeforeEndsAfter) {
        Started.Notify();
        EXPECT_TRUE(Release.WaitFor());
      }
      return 42;
    };
    const TDeadline Deadline = Case.Stage == TStage::stEndsBefore ? TDeadline(1h) : TDeadline(30ms);
    int Result = 0;
    TAsyncSend Sender([&] {
      if (Case.UseCall)
        Result = Thread->Call(Procedure, Deadline, "mine");
      else
        Thread->Synchronize(Procedure, Deadline, "mine");
    });
    if (Case.Stage == TStage::stStartedBeforeEndsAfter) {
      ASSERT_TRUE(Started.WaitFor());
      // The procedure holds on until its deadline has passed: only the clock
      // tells that.
      ASSERT_TRUE(YieldUntil([&] { return std::chrono::steady_clock::now() > Deadline.At(); }));
      EXPECT_FALSE(Sender.Ended()) << "a started request's sender waits for its end";
      Release.Notify();
    }
    const TSyncOutcome Outcome = Sender.Outcome();
    const std::string Message = Sender.Message();
    BusyRelease.Notify();
    Thread->Synchronize([] {}, "after");  // whatever was withdrawn would have run by now
    if (Case.Stage == TStage::stWithdrawn) {
      EXPECT_EQ(Outcome, TSyncOutcome::soTimedOut);
      EXPECT_EQ(Runs.load(), 0) << "a withdrawn request never runs";
      EXPECT_EQ(CallAndText(Message), std::string(Case.UseCall ? "Call" : "Synchronize") + " ... (DebugInfo:mine)");
      EXPECT_NE(Message.find("after waiting "), std::string::npos) << Message;
      EXPECT_NE(Message.find(Case.Running), std::string::npos) << Message;
      EXPECT_NE(Message.find("withdrawn and never ran"), std::string::npos) << Message;
    } else {
      EXPECT_EQ(Outcome, TSyncOutcome::soDone) << Message;
      EXPECT_EQ(Runs.load(), 1);
      if (Case.UseCall) {
        EXPECT_EQ(Result, 42);
      }
    }
    if (BusySender) {
      EXPECT_EQ(BusySender->Outcome(), TSyncOutcome::soDone);
    }
  }
}

TEST(ElegantThreadDeadlineTest, AWithdrawalRacingTheTakeEitherRunsTheRequestOnceOrNever) {
  // Deadlines around the time a request takes to be taken, so that the
  // withdrawal and the take meet; a third sender keeps the thread busy with
  // requests whose texts live on the heap until each has run, so that a
  // withdrawal reads the text of a request that is completing.
  constexpr int kRounds = 4000;
  constexpr int kSenders = 2;
  const std::chrono::nanoseconds Deadlines[] = {0ns, 500ns, 2us, 8us, 30us};
  const std::string FloodText(TSyncRec::kInlineText + 100, 'f');
  auto Thread = NewThread();
  std::vector<std::atomic<int>> Runs(static_cast<std::size_t>(kRounds * kSenders));
  std::vector<TSyncOutcome> Outcomes(Runs.size(), TSyncOutcome::soPending);
  std::vector<std::string> Messages(Runs.size());
  std::atomic<bool> Stop{false};
  std::thread Flood([&] {
    // Each runs for a moment, so that a withdrawal mostly finds one running;
    // a few at most wait, so that a deadline may pass or not.
    while (!Stop.load()) {
      if (Thread->PendingCount() >= 8) {
        std::this_thread::yield();
        continue;
      }
      Thread->Queue([] { (void)rtl::SpinFor([] { return false; }, 2us); }, FloodText);
    }
  });
  std::vector<std::thread> Senders;
  for (int S = 0; S < kSenders; ++S) {
    Senders.emplace_back([&, S] {
      for (int R = 0; R < kRounds; ++R) {
        const auto I = static_cast<std::size_t>(S) * kRounds + static_cast<std::size_t>(R);
        try {
          Thread->Synchronize([&Runs, I] { ++Runs[I]; }, Deadlines[(R + S) % std::size(Deadlines)], "raced");
          Outcomes[I] = TSyncOutcome::soDone;
        } catch (const ESyncFailure& E) {
          Outcomes[I] = E.Outcome();
          Messages[I] = E.Message();
        }
      }
    });
  }
  for (std::thread& Sender : Senders) Sender.join();
  Stop = true;
  Flood.join();
  Thread->Synchronize([] {}, "after");  // a withdrawn request would have run by now
  int Withdrawn = 0;
  for (std::size_t I = 0; I < Runs.size(); ++I) {
    if (Outcomes[I] == TSyncOutcome::soTimedOut) {
      ++Withdrawn;
      ASSERT_EQ(Runs[I].load(), 0) << "request " << I << " was withdrawn and ran";
      const std::string& M = Messages[I];
      ASSERT_TRUE(M.find("running no request") != std::string::npos ||
                  M.find("running a request it could not name") != std::string::npos ||
                  M.find("running \"raced\"") != std::string::npos ||
                  M.find("running \"" + FloodText.substr(0, TSyncRecList::TRunningText::kCapacity) + "...\"") !=
                      std::string::npos)
          << M;
    } else {
      ASSERT_EQ(Outcomes[I], TSyncOutcome::soDone);
      ASSERT_EQ(Runs[I].load(), 1) << "request " << I << " returned and ran " << Runs[I].load() << " times";
    }
  }
  // Both sides of the race happened, or the test did not test it.
  EXPECT_GT(Withdrawn, 0);
  EXPECT_LT(Withdrawn, static_cast<int>(Runs.size()));
}

TEST(ElegantThreadDeadlineTest, AWaitingSenderTimedOrNotIsReleasedWhenTheThreadIsFreedOrTerminated) {
  for (const bool Free : {true, false}) {
    SCOPED_TRACE(Free ? "freed" : "terminated");
    THold Hold;
    auto Thread = NewThread();
    Hold.On(*Thread);
    std::atomic<bool> Ran{false};
    TAsyncSend Timed([&] { Thread->Synchronize([&] { Ran = true; }, 1h, "timed"); });
    TAsyncSend Called([&] { (void)Thread->Call([&] { return Ran = true; }, 1h, "called"); });
    ASSERT_TRUE(YieldUntil([&] { return Thread->PendingCount() == 2; }));
    if (Free) {
      TElegantThread* const Self = Thread.get();  // alive until the held request returns
      std::thread Freeing([&] { Thread.reset(); });
      ASSERT_TRUE(YieldUntil([&] { return Self->Terminated(); }));
      Hold.Release.Notify();
      Freeing.join();
    } else {
      Thread->Terminate();
      Hold.Release.Notify();
    }
    const TSyncOutcome Expected = Free ? TSyncOutcome::soDiscardedDestroyed : TSyncOutcome::soDiscardedTerminated;
    EXPECT_EQ(Timed.Outcome(), Expected);
    EXPECT_EQ(Called.Outcome(), Expected);
    EXPECT_FALSE(Ran.load());
  }
}

TEST(ElegantThreadDeadlineTest, AWithdrawnRequestIsPassedOverByTheDiscardAtFreeing) {
  THold Hold;
  auto Thread = NewThread();
  TElegantThread* const Self = Thread.get();
  Hold.On(*Thread);
  std::atomic<bool> Ran{false};
  try {
    Thread->Synchronize([&Ran] { Ran = true; }, 20ms, "withdrawn");
    ADD_FAILURE() << "returned though the thread was held past the deadline";
  } catch (const ESyncFailure& E) {
    EXPECT_EQ(E.Outcome(), TSyncOutcome::soTimedOut);
  }
  // The withdrawn record is still in the list, its sender gone: the discard
  // must pass over it, not complete it.
  std::thread Freeing([&] { Thread.reset(); });
  ASSERT_TRUE(YieldUntil([&] { return Self->Terminated(); }));
  Hold.Release.Notify();
  Freeing.join();
  EXPECT_FALSE(Ran.load());
}

// --- Stop tokens: stopped before the start, never run -----------------------

#if defined(__cpp_lib_jthread)

TEST(ElegantThreadStopTest, ARequestStoppedBeforeItStartedNeverRunsAndItsSenderIsReleasedByTheStop) {
  enum class TStop : std::uint8_t {
    stBeforeSend,    // the token is stopped before the call
    stWhilePending,  // while the request waits behind a held one
    stAfterStart,    // while the procedure runs
    stNotStopped,    // a token that could be stopped and is not
    stNever,         // a token that can never be stopped
  };
  struct TCase {
    const char* Name;
    TStop Stop;
    bool Waits;  // the sender waits for the request
    TSyncOutcome Outcome;
    int Runs;
    // Sends the request; ARun is its procedure, which counts its runs.
    std::function<void(TElegantThread&, std::stop_token, const std::function<void()>& ARun)> Send;
  };
  using TRun = const std::function<void()>&;
  const TCase Cases[] = {
      {"Queue, stopped while pending", TStop::stWhilePending, false, TSyncOutcome::soDone, 0,
       [](TElegantThread& T, std::stop_token S, TRun R) { T.Queue([R] { R(); }, std::move(S), "queued"); }},
      {"Queue, stopped before the call", TStop::stBeforeSend, false, TSyncOutcome::soDone, 0,
       [](TElegantThread& T, std::stop_token S, TRun R) { T.Queue([R] { R(); }, std::move(S), "queued"); }},
      {"Queue, stopped after the start", TStop::stAfterStart, false, TSyncOutcome::soDone, 1,
       [](TElegantThread& T, std::stop_token S, TRun R) { T.Queue([R] { R(); }, std::move(S), "queued"); }},
      {"Synchronize, stopped while pending", TStop::stWhilePending, true, TSyncOutcome::soCancelled, 0,
       [](TElegantThread& T, std::stop_token S, TRun R) { T.Synchronize(R, std::move(S), "waiting"); }},
      {"Synchronize, stopped before the call: nothing is sent", TStop::stBeforeSend, true, TSyncOutcome::soCancelled, 0,
       [](TElegantThread& T, std::stop_token S, TRun R) { T.Synchronize(R, std::move(S), "waiting"); }},
      {"Synchronize, stopped after the start", TStop::stAfterStart, true, TSyncOutcome::soDone, 1,
       [](TElegantThread& T, std::stop_token S, TRun R) { T.Synchronize(R, std::move(S), "waiting"); }},
      {"Synchronize of an empty method, its token not stopped", TStop::stNotStopped, true, TSyncOutcome::soDone, 0,
       [](TElegantThread& T, std::stop_token S, TRun) { T.Synchronize(rtl::TThreadMethod{}, std::move(S), "empty"); }},
      {"Call, its token not stopped", TStop::stNotStopped, true, TSyncOutcome::soDone, 1,
       [](TElegantThread& T, std::stop_token S, TRun R) {
         EXPECT_EQ(T.Call(
                       [&R] {
                         R();
                         return 4;
                       },
                       std::move(S), "called"),
                   4);
       }},
      {"Call, stopped while pending", TStop::stWhilePending, true, TSyncOutcome::soCancelled, 0,
       [](TElegantThread& T, std::stop_token S, TRun R) {
         (void)T.Call(
             [&R] {
               R();
               return 1;
             },
             std::move(S), "called");
       }},
      {"Call with a deadline, stopped while pending", TStop::stWhilePending, true, TSyncOutcome::soCancelled, 0,
       [](TElegantThread& T, std::stop_token S, TRun R) { T.Call(R, 1h, std::move(S), "timed"); }},
      {"Synchronize with a deadline, stopped after the start", TStop::stAfterStart, true, TSyncOutcome::soDone, 1,
       [](TElegantThread& T, std::stop_token S, TRun R) { T.Synchronize(R, 1h, std::move(S), "timed"); }},
      {"Call with a token that can never be stopped", TStop::stNever, true, TSyncOutcome::soDone, 1,
       [](TElegantThread& T, std::stop_token S, TRun R) { T.Call(R, std::move(S), "unstoppable"); }},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    THold Hold;
    TBaton Started, GoOn;
    std::atomic<int> Runs{0};
    std::atomic<bool> SawStop{false};
    std::stop_source Source;
    const std::stop_token Token = Case.Stop == TStop::stNever ? std::stop_token{} : Source.get_token();
    const std::function<void()> Run = [&] {
      ++Runs;
      if (Case.Stop == TStop::stAfterStart) {
        Started.Notify();
        EXPECT_TRUE(GoOn.WaitFor());
        SawStop = Token.stop_requested();  // what a stop after the start changes
      }
    };
    auto Thread = NewThread();
    if (Case.Stop == TStop::stWhilePending) Hold.On(*Thread);
    if (Case.Stop == TStop::stBeforeSend) Source.request_stop();
    TAsyncSend Sender([&] { Case.Send(*Thread, Token, Run); });
    if (Case.Stop == TStop::stWhilePending) {
      ASSERT_TRUE(YieldUntil([&] { return Thread->PendingCount() == 1; }));
      Source.request_stop();
      if (Case.Waits) {
        EXPECT_TRUE(Sender.WaitFor()) << "the stop releases the waiting sender";
        EXPECT_EQ(Thread->PendingCount(), 1) << "while the thread is still held";
      }
      Hold.Release.Notify();
    } else if (Case.Stop == TStop::stAfterStart) {
      ASSERT_TRUE(Started.WaitFor());
      Source.request_stop();
      GoOn.Notify();
    }
    const TSyncOutcome Outcome = Sender.Outcome();
    if (Case.Stop == TStop::stBeforeSend && Case.Waits) {
      EXPECT_EQ(Thread->PendingCount(), 0) << "nothing was sent";
    }
    Thread->Synchronize([] {}, "after");  // a cancelled request would have run by now
    EXPECT_EQ(Outcome, Case.Outcome) << Sender.Message();
    EXPECT_EQ(Runs.load(), Case.Runs);
    if (Outcome == TSyncOutcome::soCancelled) {
      EXPECT_NE(Sender.Message().find("stop token was stopped before it started; it never ran"), std::string::npos)
          << Sender.Message();
    }
    if (Case.Stop == TStop::stAfterStart) {
      EXPECT_TRUE(SawStop.load()) << "the procedure reads the stop from its token";
    }
  }
}

// Stops that race the take: a stopper thread stops each request's token at
// a moment around its take, while a flood keeps the thread busy. A sender
// told soCancelled had its procedure never run; one that returned had it
// run once.
TEST(ElegantThreadStopTest, AStopRacingTheTakeEitherRunsTheRequestOnceOrNever) {
  constexpr int kRounds = 4000;
  constexpr int kSenders = 2;
  const std::chrono::nanoseconds Delays[] = {0ns, 500ns, 2us, 8us, 30us};
  auto Thread = NewThread();
  std::vector<std::atomic<int>> Runs(static_cast<std::size_t>(kRounds * kSenders));
  std::vector<TSyncOutcome> Outcomes(Runs.size(), TSyncOutcome::soPending);
  std::atomic<bool> Stop{false};
  // Each sender hands a copy of its round's stop source over; the stopper
  // stops it after a delay (the copy keeps its state alive).
  std::mutex SlotLock;
  std::vector<std::stop_source> Slots(kSenders, std::stop_source(std::nostopstate));
  std::thread Stopper([&] {
    for (std::size_t Turn = 0; !Stop.load(); ++Turn) {
      std::stop_source Taken(std::nostopstate);
      {
        std::lock_guard Lock(SlotLock);
        std::swap(Taken, Slots[Turn % kSenders]);
      }
      if (!Taken.stop_possible()) {
        std::this_thread::yield();
        continue;
      }
      (void)rtl::SpinFor([] { return false; }, Delays[Turn % std::size(Delays)]);
      Taken.request_stop();
    }
  });
  std::thread Flood([&] {
    while (!Stop.load()) {
      if (Thread->PendingCount() >= 8) {
        std::this_thread::yield();
        continue;
      }
      Thread->Queue([] { (void)rtl::SpinFor([] { return false; }, 2us); }, "flood");
    }
  });
  std::vector<std::thread> Senders;
  for (int S = 0; S < kSenders; ++S) {
    Senders.emplace_back([&, S] {
      for (int R = 0; R < kRounds; ++R) {
        const std::size_t I = static_cast<std::size_t>(S) * kRounds + static_cast<std::size_t>(R);
        std::stop_source Source;
        {
          std::lock_guard Lock(SlotLock);
          Slots[static_cast<std::size_t>(S)] = Source;
        }
        try {
          if (R % 2 == 0)
            Thread->Synchronize([&Runs, I] { ++Runs[I]; }, Source.get_token(), "raced");
          else
            Thread->Call([&Runs, I] { return ++Runs[I]; }, 1h, Source.get_token(), "raced");
          Outcomes[I] = TSyncOutcome::soDone;
        } catch (const ESyncFailure& E) {
          Outcomes[I] = E.Outcome();
        }
      }
    });
  }
  for (std::thread& Sender : Senders) Sender.join();
  Stop = true;
  Stopper.join();
  Flood.join();
  Thread->Synchronize([] {}, "after");  // a cancelled request would have run by now
  int Cancelled = 0;
  for (std::size_t I = 0; I < Runs.size(); ++I) {
    if (Outcomes[I] == TSyncOutcome::soCancelled) {
      ++Cancelled;
      ASSERT_EQ(Runs[I].load(), 0) << "request " << I << " was cancelled and ran";
    } else {
      ASSERT_EQ(Outcomes[I], TSyncOutcome::soDone) << "request " << I;
      ASSERT_EQ(Runs[I].load(), 1) << "request " << I << " returned and ran " << Runs[I].load() << " times";
    }
  }
  // Both sides of the race happened, or the test did not test it.
  EXPECT_GT(Cancelled, 0);
  EXPECT_LT(Cancelled, static_cast<int>(Runs.size()));
}

#endif

// --- Drain ---------------------------------------------------------------

TEST(ElegantThreadDrainTest, RunsWhatWasSentRefusesTheRestAndSaysHowItEnded) {
  struct TCase {
    const char* Name;
    // Acts on a thread holding three pending requests behind a held one,
    // and returns what Drain returned.
    std::function<TDrainResult(rtl::TThreadPtr<TElegantThread>&, THold&)> Act;
    TDrainResult Expected;
    int RunsAfter;  // of the three pending, once the thread has been freed
  };
  const TCase Cases[] = {
      {"everything pending runs first",
       [](auto& T, THold& H) {
         std::atomic<TDrainResult> Result{TDrainResult::drTimedOut};
         TAsyncSend Draining([&] { Result = T->Drain(); });
         EXPECT_TRUE(YieldUntil([&] { return T->PendingCount() == 4; }));  // the drain's own marker too
         H.Release.Notify();
         EXPECT_TRUE(Draining.WaitFor());
         return Result.load();
       },
       TDrainResult::drDrained, 3},
      {"the deadline passes while a request runs on; a second drain finishes it",
       [](auto& T, THold& H) {
         const TDrainResult First = T->Drain(20ms);
         EXPECT_EQ(First, TDrainResult::drTimedOut);
         H.Release.Notify();
         return T->Drain(1h);
       },
       TDrainResult::drDrained, 3},
      {"a send refused between two drains leaves no gap before the second's marker",
       [](auto& T, THold& H) {
         EXPECT_EQ(T->Drain(1ms), TDrainResult::drTimedOut);
         // Refused, as the thread drains; its claim moved the tail word on
         // past units that nobody writes.
         EXPECT_THROW(T->Queue([] {}, "refused"), ESyncFailure);
         H.Release.Notify();
         // Bounded, so that a marker placed after those units fails this
         // case instead of hanging it.
         return T->Drain(std::chrono::milliseconds(testsupport::kHandshakeMs));
       },
       TDrainResult::drDrained, 3},
      {"the thread is freed while it drains",
       [](auto& T, THold& H) {
         std::atomic<TDrainResult> Result{TDrainResult::drDrained};
         TAsyncSend Draining([&] { Result = T->Drain(); });
         EXPECT_TRUE(YieldUntil([&] { return T->PendingCount() == 4; }));
         TElegantThread* const Self = T.get();  // alive until the held request returns
         std::thread Freeing([&] { T.reset(); });
         EXPECT_TRUE(YieldUntil([&] { return Self->Terminated(); }));
         H.Release.Notify();
         Freeing.join();
         EXPECT_TRUE(Draining.WaitFor());
         return Result.load();
       },
       TDrainResult::drEnded, 0},
      {"the thread was terminated before",
       [](auto& T, THold& H) {
         T->Terminate();
         H.Release.Notify();
         return T->Drain();
       },
       TDrainResult::drEnded, 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    THold Hold;
    std::atomic<int> Runs{0};
    auto Thread = NewThread();
    Hold.On(*Thread);
    for (int I = 0; I < 3; ++I) Thread->Queue([&Runs] { ++Runs; }, "pending");
    EXPECT_EQ(Case.Act(Thread, Hold), Case.Expected);
    if (Thread != nullptr && Case.Expected == TDrainResult::drDrained) {
      EXPECT_EQ(Runs.load(), Case.RunsAfter) << "all that was sent has run when Drain returns";
      try {
        Thread->Queue([&Runs] { ++Runs; }, "late");
        ADD_FAILURE() << "a send after a drain was accepted";
      } catch (const ESyncFailure& E) {
        EXPECT_EQ(E.Outcome(), TSyncOutcome::soNotSent);
      }
    }
    Thread.reset();
    EXPECT_EQ(Runs.load(), Case.RunsAfter);
  }
}

TEST(ElegantThreadDrainTest, FromItsOwnDataThreadItRaisesAtOnce) {
  auto Thread = NewThread();
  TElegantThread* Self = Thread.get();
  const std::string Error = Thread->Call([Self]() -> std::string {
    try {
      (void)Self->Drain(1h);
      return "returned";
    } catch (const ESyncFailure& E) {
      return E.Outcome() == TSyncOutcome::soNotSentOwnThread ? "refused" : "wrong outcome";
    }
  });
  EXPECT_EQ(Error, "refused");
}

TEST(ElegantThreadDrainTest, ASecondDrainClaimedAsTheDrainedThreadGoesIdleWakesIt) {
  // The first drain has run; the data thread, finding nothing after its
  // marker, is about to mark itself idle when a second drain claims its
  // marker. Either the second drain sees the mark and wakes the thread, or
  // the thread sees the new marker and runs it: it must not go idle with
  // the marker unseen.
  TBaton AtMark, Claimed;
  auto Thread = NewThread();
  TElegantThread* const Self = Thread.get();
  rtl::AtNextTestPoint(rtl::TTestPoint::tpIdleWhileDraining, [&] {
    AtMark.Notify();
    EXPECT_TRUE(Claimed.WaitFor());
  });
  ASSERT_EQ(Thread->Drain(), TDrainResult::drDrained);
  ASSERT_TRUE(AtMark.WaitFor());
  std::atomic<TDrainResult> Second{TDrainResult::drEnded};
  TAsyncSend Draining([&] {
    rtl::AtNextTestPoint(
        rtl::TTestPoint::tpAfterClaim, [&] { Claimed.Notify(); }, std::this_thread::get_id());
    // Bounded, so that a marker left unseen fails this test instead of
    // hanging it.
    Second = Self->Drain(std::chrono::milliseconds(testsupport::kHandshakeMs));
  });
  (void)Draining.Outcome();  // joins it
  EXPECT_EQ(Second.load(), TDrainResult::drDrained) << "the data thread went idle with a drain's marker unseen";
}

// --- Senders that race the freeing ----------------------------------------

TEST(ElegantThreadTest, ASenderGrowingTheListWhileTheThreadIsFreedIsRefusedAndFreeingWaitsForIt) {
  THold Hold;
  auto Thread = NewThread();
  TElegantThread* Self = Thread.get();
  Hold.On(*Thread);
  TBaton AtGrowth, GoOn;
  std::atomic<int> Runs{0};
  int Sent = 0;
  // Fills the first chunk behind the held request until the next send must
  // grow the list; that send waits where it is about to allocate.
  TAsyncSend Sender([&] {
    rtl::AtNextChunkGrowForTesting([&] {
      AtGrowth.Notify();
      EXPECT_TRUE(GoOn.WaitFor());
    });
    for (;;) {
      Self->Queue([&Runs] { ++Runs; });
      ++Sent;
    }
  });
  ASSERT_TRUE(AtGrowth.WaitFor());
  std::thread Freeing([&] { Thread.reset(); });
  ASSERT_TRUE(YieldUntil([&] { return Self->Terminated(); }));
  Hold.Release.Notify();
  // Freeing waits for the sender inside; were it not to, it would end well
  // within this bound, and the sender would then take the lock of a freed
  // object (which the address sanitizer reports). The bound only gives it
  // ample time to.
  std::atomic<bool> Freed{false};
  std::thread Watch([&] {
    Freeing.join();
    Freed = true;
  });
  EXPECT_FALSE(YieldUntil([&] { return Freed.load(); }, 200)) << "freeing returned while a sender was inside";
  GoOn.Notify();
  EXPECT_EQ(Sender.Outcome(), TSyncOutcome::soNotSent);
  Watch.join();
  EXPECT_GT(Sent, 0);
  EXPECT_EQ(Runs.load(), 0) << "what was pending is discarded";
}

TEST(ElegantThreadTest, ASenderWhoseGrowthOfTheListRaisesLeavesAndFreeingDoesNotWaitForIt) {
  THold Hold;
  auto Thread = NewThread();
  Hold.On(*Thread);
  bool Raised = false;
  rtl::AtNextChunkGrowForTesting([] { throw std::bad_alloc(); });
  for (int I = 0; I < 4 * static_cast<int>(TSyncRecList::kChunkUnits) && !Raised; ++I) {
    try {
      Thread->Queue([] {});
    } catch (const std::bad_alloc&) {
      Raised = true;
    }
  }
  ASSERT_TRUE(Raised) << "no send grew the list";
  Hold.Release.Notify();
  TBaton Freed;
  std::thread Freeing([&] {
    Thread.reset();
    Freed.Notify();
  });
  EXPECT_TRUE(Freed.WaitFor()) << "freeing waits for a sender that left when its growth raised";
  Freeing.join();  // were it still waiting, the test's time-out ends it
}

// --- Terminated before the thread began --------------------------------------

TEST(ElegantThreadTest, AThreadTerminatedBeforeItBeganStillDiscardsWhatWasSentOnceItHasFinished) {
  for (const bool Waiting : {true, false}) {
    SCOPED_TRACE(Waiting ? "a waiting sender" : "a queued request");
    std::unique_ptr<TAsyncSend> Sender;  // outlives the thread, which releases it when freed at the latest
    auto Thread = rtl::MakeSuspendedThread<TElegantThread>(false);
    auto Token = std::make_shared<int>(1);
    std::weak_ptr<int> Watch = Token;
    if (Waiting)
      Sender = std::make_unique<TAsyncSend>([&] { Thread->Synchronize([] {}, "sent before"); });
    else
      Thread->Queue([T = std::move(Token)] {}, "sent before");
    ASSERT_TRUE(YieldUntil([&] { return Thread->PendingCount() == 1; }));
    Thread->Terminate();
    Thread->Start();
    Thread->WaitFor();
    EXPECT_EQ(Thread->PendingCount(), 0);
    EXPECT_TRUE(Watch.expired() || Waiting) << "the queued closure is released";
    if (Sender) {
      EXPECT_TRUE(Sender->WaitFor()) << "the sender waits past the thread's end";
      EXPECT_EQ(Sender->Outcome(), TSyncOutcome::soDiscardedTerminated);
    }
    EXPECT_THROW(Thread->Queue([] {}, "sent after"), ESyncFailure);
  }
}

// --- Plain functions ---------------------------------------------------------

std::atomic<int> gPlainRuns{0};
void PlainProcedure() {
  ++gPlainRuns;
}
int PlainFunction() {
  return ++gPlainRuns;
}

TEST(ElegantThreadTest, PlainFunctionsAreSentByEveryCall) {
  gPlainRuns = 0;
  auto Thread = NewThread();
  Thread->Queue(PlainProcedure);
  Thread->Synchronize(PlainProcedure);
  Thread->Synchronize(&PlainProcedure, 1h);
  EXPECT_EQ(Thread->Call(PlainFunction), 4);
  EXPECT_EQ(Thread->Call(&PlainFunction, 1h), 5);
}

// --- Moments of the request path that only a test point reaches ----------

TEST(ElegantThreadTest, AStopBetweenTheLookAtARequestAndItsTakeLeavesItToRunOrBeDiscarded) {
  THold Hold;
  auto Thread = NewThread();
  TElegantThread* const Self = Thread.get();
  Hold.On(*Thread);
  // Timed, so that a request lost by the loop fails this test instead of
  // hanging it: its sender gives up and withdraws it.
  TAsyncSend Waiting(
      [Self] { Self->Synchronize([] {}, std::chrono::milliseconds(testsupport::kHandshakeMs), "looked at"); });
  ASSERT_TRUE(YieldUntil([&] { return Thread->PendingCount() == 1; }));
  // On the data thread, once it has found the waiting request and before it
  // takes it: the stop lands there.
  rtl::AtNextTestPoint(rtl::TTestPoint::tpBeforeTake, [Self] { Self->Terminate(); });
  Hold.Release.Notify();
  const TSyncOutcome Outcome = Waiting.Outcome();
  EXPECT_TRUE(Outcome == TSyncOutcome::soDone || Outcome == TSyncOutcome::soDiscardedTerminated)
      << "the request taken when the stop came was neither run nor discarded: " << Waiting.Message();
}

TEST(ElegantThreadTest, AReaderWaitsForARecordClaimedAtItsOffsetWhileTheTailIsThereInALaterChunk) {
  // The data thread reaches a record still being written, at unit P of one
  // chunk, while later senders have filled the list up to unit P of the
  // next: it must wait for that record, not take the list for empty. Every
  // request below takes two units (a header and a callable of one unit, no
  // text), so the offsets follow from the counts.
  static_assert(TSyncRecList::kChunkUnits % 2 == 0);
  TBaton Holding, Release, Claimed, GoOn;
  auto Thread = NewThread();
  TElegantThread* const Self = Thread.get();
  const auto Hold = [&Holding, &Release] {
    Holding.Notify();
    EXPECT_TRUE(Release.WaitFor());
  };
  static_assert(TSyncRec::UnitsFor(sizeof Hold) == 1);
  Thread->Queue(Hold);  // units 0 and 1
  ASSERT_TRUE(Holding.WaitFor());
  std::atomic<int> Runs{0};
  const auto Count = [&Runs] { ++Runs; };
  static_assert(TSyncRec::UnitsFor(sizeof Count) == 1);
  TAsyncSend Writer([&] {
    rtl::AtNextTestPoint(
        rtl::TTestPoint::tpAfterClaim,
        [&] {
          Claimed.Notify();
          EXPECT_TRUE(GoOn.WaitFor());
        },
        std::this_thread::get_id());
    Self->Queue(Count);  // units 2 and 3: the reader's offset when it gets there
  });
  ASSERT_TRUE(Claimed.WaitFor());
  // The rest of this chunk, and the next one up to unit 2.
  const int Fill = (TSyncRecList::kChunkUnits - 4) / 2 + 1;
  for (int I = 0; I < Fill; ++I) Thread->Queue(Count);
  Release.Notify();
  // The reader gets to the unpublished record and spins for it for some
  // 20 us before it looks whether anything is claimed; the bound only gives
  // it ample time to.
  (void)YieldUntil([] { return false; }, 50);
  GoOn.Notify();
  EXPECT_EQ(Writer.Outcome(), TSyncOutcome::soDone);
  EXPECT_TRUE(YieldUntil([&] { return Runs.load() == Fill + 1; }))
      << Runs.load() << " of " << Fill + 1 << " ran: the reader went idle with records claimed";
}

TEST(ElegantThreadTest, AHandInAtTheStartOfARunTakesOverBeforeItsFirstRequest) {
  auto Thread = NewThread();
  TElegantThread* const Self = Thread.get();
  TLog Log;
  // The data thread is idle; the next send wakes it, and that run, having
  // copied its slot (the request processing), meets a procedure of someone
  // else's handed in at once. It yields to it before its first request.
  rtl::AtNextTestPoint(rtl::TTestPoint::tpRunStarted,
                       [Self, &Log] { Self->ExeProcInThread(rtl::TThreadProcedure([&Log] { Log.Add("foreign"); })); });
  Thread->Queue([&Log] { Log.Add("first"); });
  ASSERT_TRUE(YieldUntil([&] { return !Log.Entries().empty(); }));
  Thread->Synchronize([&Log] { Log.Add("second"); });  // puts the processing back
  EXPECT_EQ(Log.Entries(), (std::vector<std::string>{"foreign", "first", "second"}));
}

}  // namespace
