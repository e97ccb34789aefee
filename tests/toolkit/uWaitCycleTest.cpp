// Wait cycles across data threads: a Synchronize or Call from a request on
// one data thread that would close a cycle of waits raises soWaitCycle,
// naming the cycle; a chain of waits that is no cycle waits as before.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <version>
#if defined(__cpp_lib_jthread)
#include <stop_token>
#endif

#include "DataThreadHold.h"
#include "TestSync.h"
#include "rtl/testing/TestHooks.h"
#include "toolkit/uElegantThread.h"
#include "uWaitGraph.h"

namespace {

using testsupport::TBaton;
using testsupport::THold;
using testsupport::YieldUntil;
using toolkit::ESyncFailure;
using toolkit::TElegantThread;
using toolkit::TSyncOutcome;

constexpr int kHold = -1;  // a step whose request sends nothing and holds until the end

// How a request's send is made. The steps' sends have a deadline far off,
// so that a cycle missed fails the test instead of hanging it.
enum class TSend { sdSynchronize, sdTimed, sdCall };

// One request on Thread that sends to Target (or holds); each step's send
// is made, and pending, before the next step begins.
struct TStep {
  int Thread;
  int Target;
};

struct TCycleCase {
  const char* Name;
  int Threads;
  bool Named;  // threads named "t0", "t1", ...; otherwise known by their node's number
  // The first request, on First: it holds until every step's send is
  // pending, then sends to FirstTarget (or, with kHold, just returns).
  int First;
  int FirstTarget;
  TSend Send;
  std::vector<TStep> Steps;
  bool Raises;        // the first request's send raises soWaitCycle; every other send returns
  std::string Cycle;  // what its message says of the cycle (between "data threads: " and "; the request"),
                      // each thread's number as "#?"
};

// AMessage with the digits after each '#' as one '?'.
std::string WithoutNumbers(std::string AMessage) {
  for (std::size_t At = AMessage.find('#'); At != std::string::npos; At = AMessage.find('#', At + 1)) {
    std::size_t End = At + 1;
    while (End < AMessage.size() && AMessage[End] >= '0' && AMessage[End] <= '9') ++End;
    AMessage.replace(At + 1, End - At - 1, "?");
  }
  return AMessage;
};

// The requests' texts: "r<thread>".
std::string TextOf(int AThread) {
  return "r" + std::to_string(AThread);
}

class WaitCycleTest : public testing::TestWithParam<TCycleCase> {};

TEST_P(WaitCycleTest, ACycleRaisesInTheSendThatClosesItAndAChainThatIsNoCycleWaits) {
  const TCycleCase& C = GetParam();
  std::vector<rtl::TThreadPtr<TElegantThread>> Threads;
  for (int I = 0; I < C.Threads; ++I)
    Threads.push_back(C.Named ? rtl::MakeNamedThread<TElegantThread>("t" + std::to_string(I), false)
                              : rtl::MakeThread<TElegantThread>(false));
  std::array<TBaton, 8> Done;           // each thread's request has ended
  std::array<std::string, 8> Result{};  // written by that request before Done: "ok" or the failure
  std::array<TSyncOutcome, 8> Outcome{};
  TBaton FirstRunning;  // the first request has been taken: it counts as pending no more
  TBaton Release;       // lets the held requests go on

  // What a request does: send to ATarget (or hold), keep how it ended.
  const auto Request = [&](int AThread, int ATarget, TSend ASend) {
    return [&, AThread, ATarget, ASend] {
      if (AThread == C.First) FirstRunning.Notify();
      try {
        if (ATarget == kHold) {
          EXPECT_TRUE(Release.WaitFor());
        } else {
          if (AThread == C.First) {
            EXPECT_TRUE(Release.WaitFor());
          }
          TElegantThread& Target = *Threads[static_cast<std::size_t>(ATarget)];
          const std::string Text = "to" + std::to_string(ATarget);
          switch (ASend) {
            case TSend::sdSynchronize: Target.Synchronize([] {}, Text); break;
            case TSend::sdTimed:
              Target.Synchronize([] {}, std::chrono::milliseconds(testsupport::kHandshakeMs), Text);
              break;
            case TSend::sdCall: EXPECT_EQ(Target.Call([] { return 7; }, Text), 7); break;
          }
        }
        Result[static_cast<std::size_t>(AThread)] = "ok";
        Outcome[static_cast<std::size_t>(AThread)] = TSyncOutcome::soDone;
      } catch (const ESyncFailure& E) {
        Result[static_cast<std::size_t>(AThread)] = E.Message();
        Outcome[static_cast<std::size_t>(AThread)] = E.Outcome();
      }
      Done[static_cast<std::size_t>(AThread)].Notify();
    };
  };

  // The first request, held; then each step's, made pending in turn.
  Threads[static_cast<std::size_t>(C.First)]->Queue(Request(C.First, C.FirstTarget, C.Send), TextOf(C.First));
  ASSERT_TRUE(FirstRunning.WaitFor());
  for (const TStep& S : C.Steps) {
    TElegantThread* const Target = S.Target == kHold ? nullptr : Threads[static_cast<std::size_t>(S.Target)].get();
    const int Before = Target != nullptr ? Target->PendingCount() : 0;
    Threads[static_cast<std::size_t>(S.Thread)]->Queue(Request(S.Thread, S.Target, TSend::sdTimed), TextOf(S.Thread));
    // Its send is marked before it is sent: pending, it has been followed.
    if (Target != nullptr) {
      ASSERT_TRUE(YieldUntil([&] { return Target->PendingCount() == Before + 1; }));
    }
  }
  Release.Notify();
  for (int I = 0; I < C.Threads; ++I) {
    const bool Sends =
        I == C.First || std::any_of(C.Steps.begin(), C.Steps.end(), [I](const TStep& S) { return S.Thread == I; });
    if (!Sends) continue;
    ASSERT_TRUE(Done[static_cast<std::size_t>(I)].WaitFor()) << "thread " << I << " hangs";
    const std::string& Got = Result[static_cast<std::size_t>(I)];
    if (I != C.First || !C.Raises) {
      EXPECT_EQ(Got, "ok") << "thread " << I;
      continue;
    }
    EXPECT_EQ(Outcome[static_cast<std::size_t>(I)], TSyncOutcome::soWaitCycle) << Got;
    const std::string Head =
        (C.Send == TSend::sdCall ? "Call" : "Synchronize") + std::string(": a wait cycle across data threads: ");
    const std::size_t End = Got.find("; the request was not sent");
    ASSERT_TRUE(Got.starts_with(Head) && End != std::string::npos) << Got;
    EXPECT_EQ(WithoutNumbers(Got.substr(Head.size(), End - Head.size())), C.Cycle);
    EXPECT_TRUE(Got.ends_with("(DebugInfo:to" + std::to_string(C.FirstTarget) + ")")) << Got;
  }
}

std::string Named(int AThread) {
  return "\"t" + std::to_string(AThread) + "\" (running \"r" + std::to_string(AThread) + "\")";
}
std::string Unnamed(int AThread) {
  return "data thread #? (running \"r" + std::to_string(AThread) + "\")";
}

const std::string kWaits = ", which waits on ";
const std::string kFirst = ", which waits on the first";

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitCycleTest,
    testing::Values(
        TCycleCase{
            "cycle2", 2, true, 0, 1, TSend::sdSynchronize, {{1, 0}}, true, Named(0) + kWaits + Named(1) + kFirst},
        TCycleCase{"cycle2_call", 2, true, 0, 1, TSend::sdCall, {{1, 0}}, true, Named(0) + kWaits + Named(1) + kFirst},
        // A deadline far off: the cycle raises at once, not at the deadline.
        TCycleCase{
            "cycle2_timed", 2, true, 0, 1, TSend::sdTimed, {{1, 0}}, true, Named(0) + kWaits + Named(1) + kFirst},
        TCycleCase{"cycle3",
                   3,
                   true,
                   0,
                   1,
                   TSend::sdSynchronize,
                   {{2, 0}, {1, 2}},
                   true,
                   Named(0) + kWaits + Named(1) + kWaits + Named(2) + kFirst},
        TCycleCase{"cycle3_unnamed",
                   3,
                   false,
                   0,
                   1,
                   TSend::sdSynchronize,
                   {{2, 0}, {1, 2}},
                   true,
                   Unnamed(0) + kWaits + Unnamed(1) + kWaits + Unnamed(2) + kFirst},
        // t2 holds: t0 -> t1 -> t2 is a chain, and waits until t2 goes on.
        TCycleCase{"chain3", 3, true, 2, kHold, TSend::sdSynchronize, {{1, 2}, {0, 1}}, false, ""},
        TCycleCase{"chain4", 4, true, 3, kHold, TSend::sdSynchronize, {{2, 3}, {1, 2}, {0, 1}}, false, ""},
        // Two waits on one thread that holds: no cycle either.
        TCycleCase{"fan_in", 3, true, 2, kHold, TSend::sdSynchronize, {{0, 2}, {1, 2}}, false, ""},
        // t0 waits on t1, which then closes a cycle with t2: t1 raises,
        // t0 (on the way into the cycle, not in it) waits and goes on.
        TCycleCase{"into_cycle",
                   3,
                   true,
                   1,
                   2,
                   TSend::sdSynchronize,
                   {{2, 1}, {0, 1}},
                   true,
                   Named(1) + kWaits + Named(2) + kFirst}),
    [](const testing::TestParamInfo<TCycleCase>& AInfo) { return std::string(AInfo.param.Name); });

// How a wait from t1's request ended before t0 sends to t1.
enum class TEnded { enRan, enTimedOut, enRefused, enDiscarded };

struct TEndedCase {
  const char* Name;
  TEnded Ended;
  TSyncOutcome Outcome;  // what that earlier send gave
};

class WaitCycleEndedTest : public testing::TestWithParam<TEndedCase> {};

// t1's request waited on t0 (and so marked it) and that wait ended, how the
// case says; t1's request then holds, waiting on nothing, and t0's request
// sends to t1: the old mark must be gone, or t0 -> t1 -> t0 would read as
// a cycle.
TEST_P(WaitCycleEndedTest, AWaitThatEndedLeavesNoMarkBehind) {
  const TEndedCase& C = GetParam();
  auto T0 = rtl::MakeNamedThread<TElegantThread>("t0", false);
  auto T1 = rtl::MakeNamedThread<TElegantThread>("t1", false);
  auto Gone = rtl::MakeNamedThread<TElegantThread>("gone", false);  // the target of the refused send
  ASSERT_EQ(Gone->Drain(), toolkit::TDrainResult::drDrained);       // refuses every later send
  THold Hold0;  // holds t0 for the send that times out or is discarded
  if (C.Ended == TEnded::enTimedOut) Hold0.On(*T0);
  // Terminated by its running request once t1's send is pending on it.
  auto Doomed = rtl::MakeNamedThread<TElegantThread>("doomed", false);
  TBaton DoomedRunning, EndDoomed;
  if (C.Ended == TEnded::enDiscarded) {
    Doomed->Queue([&, Self = Doomed.get()] {
      DoomedRunning.Notify();
      EXPECT_TRUE(EndDoomed.WaitFor());
      Self->Terminate();
    });
    ASSERT_TRUE(DoomedRunning.WaitFor());
  }
  TBaton Holding, Release, Done1;
  TSyncOutcome Earlier = TSyncOutcome::soPending;
  T1->Queue(
      [&] {
        try {
          switch (C.Ended) {
            case TEnded::enRan: T0->Synchronize([] {}, "earlier"); break;
            case TEnded::enTimedOut: T0->Synchronize([] {}, std::chrono::milliseconds(1), "earlier"); break;
            case TEnded::enRefused: Gone->Synchronize([] {}, "earlier"); break;
            case TEnded::enDiscarded: Doomed->Synchronize([] {}, "earlier"); break;
          }
          Earlier = TSyncOutcome::soDone;
        } catch (const ESyncFailure& E) {
          Earlier = E.Outcome();
        }
        Holding.Notify();
        EXPECT_TRUE(Release.WaitFor());
        Done1.Notify();
      },
      "r1");
  if (C.Ended == TEnded::enDiscarded) {
    ASSERT_TRUE(YieldUntil([&] { return Doomed->PendingCount() == 1; }));
    EndDoomed.Notify();  // its loop ends after the running request and discards t1's pending one
  }
  ASSERT_TRUE(Holding.WaitFor());
  Hold0.Release.Notify();
  EXPECT_EQ(Earlier, C.Outcome);
  std::string Result;
  TBaton Done0;
  T0->Queue(
      [&] {
        try {
          T1->Synchronize([] {}, "later");
          Result = "ok";
        } catch (const ESyncFailure& E) {
          Result = E.Message();
        }
        Done0.Notify();
      },
      "r0");
  ASSERT_TRUE(YieldUntil([&] { return T1->PendingCount() == 1; }));  // t0's send is pending: it was not refused
  Release.Notify();
  ASSERT_TRUE(Done0.WaitFor());
  EXPECT_EQ(Result, "ok");
  ASSERT_TRUE(Done1.WaitFor());
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitCycleEndedTest,
                         testing::Values(TEndedCase{"ran", TEnded::enRan, TSyncOutcome::soDone},
                                         TEndedCase{"timed_out", TEnded::enTimedOut, TSyncOutcome::soTimedOut},
                                         TEndedCase{"refused", TEnded::enRefused, TSyncOutcome::soNotSent},
                                         TEndedCase{"discarded", TEnded::enDiscarded,
                                                    TSyncOutcome::soDiscardedTerminated}),
                         [](const testing::TestParamInfo<TEndedCase>& AInfo) { return std::string(AInfo.param.Name); });

// The follow itself, on nodes whose marks the test sets: a chain read while
// it changes (a thread left one wait and began another between two reads
// of its mark) meets a node again before it comes back to the sender. It
// is no cycle of one moment, and its nodes cannot all be locked: the
// follow must say "no cycle", not lock a node twice and spin for ever.
TEST(WaitGraphTest, AChainThatMeetsANodeAgainWhileItChangesCountsAsNoCycle) {
  namespace detail = toolkit::detail;
  auto Owner = rtl::MakeThread<TElegantThread>(false);
  detail::TWaitNode& Self = detail::AcquireWaitNode(*Owner);
  detail::TWaitNode& X = detail::AcquireWaitNode(*Owner);
  detail::TWaitNode& Y = detail::AcquireWaitNode(*Owner);
  const auto MarkOn = [](const detail::TWaitNode& ATarget, std::uint32_t ASeq) {
    return (std::uint64_t{ATarget.Index} + 1) << 32 | ASeq;
  };
  X.Mark.store(MarkOn(Y, 1));  // x waits on y, which waits on x...
  Y.Mark.store(MarkOn(X, 1));
  toolkit::TSuperEvent Signal;
  TBaton Go;
  std::promise<std::string> Result;
  std::future<std::string> Cycle = Result.get_future();
  std::thread Follower([&] {
    EXPECT_TRUE(Go.WaitFor());
    Result.set_value(detail::MarkAndFollow(Self, X, "s", Signal));
  });
  // ...and once both marks are read, x's wait on y has ended and x waits on
  // the sender: x is read again.
  rtl::AtNextTestPoint(
      rtl::TTestPoint::tpChainRead,
      [&] {
        rtl::AtNextTestPoint(
            rtl::TTestPoint::tpChainRead, [&] { X.Mark.store(MarkOn(Self, 2)); }, Follower.get_id());
      },
      Follower.get_id());
  Go.Notify();
  // A watchdog, not an order: the fault spins for ever.
  if (Cycle.wait_for(std::chrono::milliseconds(testsupport::kHandshakeMs)) != std::future_status::ready) {
    Follower.detach();
    FAIL() << "the follow of a chain that met a node again never returned";
  }
  Follower.join();
  EXPECT_EQ(Cycle.get(), "");
  detail::EndWait(Self);
  X.Mark.store(0);
  Y.Mark.store(0);
  for (detail::TWaitNode* Node : {&Self, &X, &Y}) detail::ReleaseWaitNode(*Node);
}

// The bound: a ring of kMaxCycle nodes, the sender's own among them, is a
// cycle; one node more counts as none (that send waits as it would without
// the graph).
TEST(WaitGraphTest, ACycleOfTheBoundIsFoundAndOneLongerIsNot) {
  namespace detail = toolkit::detail;
  auto Owner = rtl::MakeNamedThread<TElegantThread>("ring", false);
  for (const std::size_t Ring : {detail::kMaxCycle, detail::kMaxCycle + 1}) {
    SCOPED_TRACE(Ring);
    std::vector<detail::TWaitNode*> Nodes;
    for (std::size_t I = 0; I < Ring; ++I) Nodes.push_back(&detail::AcquireWaitNode(*Owner));
    toolkit::TSuperEvent Signal;  // never set: every wait goes on
    // Node I (but the sender's, 0) waits on node I + 1, the last on the sender.
    for (std::size_t I = 1; I < Ring; ++I) {
      detail::TWaitNode& Next = *Nodes[(I + 1) % Ring];
      const rtl::TScopedLock<rtl::TSpinLock> Lock(Nodes[I]->Lock);
      Nodes[I]->Signal = &Signal;
      Nodes[I]->Mark.store((std::uint64_t{Next.Index} + 1) << 32 | 1);
    }
    const std::string Cycle = detail::MarkAndFollow(*Nodes[0], *Nodes[1], "s", Signal);
    if (Ring == detail::kMaxCycle) {
      std::size_t Threads = 0;
      for (std::size_t At = Cycle.find("\"ring\""); At != std::string::npos; At = Cycle.find("\"ring\"", At + 1))
        ++Threads;
      EXPECT_EQ(Threads, Ring) << Cycle;
    } else {
      EXPECT_EQ(Cycle, "");
      detail::EndWait(*Nodes[0]);
    }
    for (std::size_t I = 1; I < Ring; ++I) detail::EndWait(*Nodes[I]);
    for (detail::TWaitNode* Node : Nodes) detail::ReleaseWaitNode(*Node);
  }
}

// How t0's send to t1 is sure to send nothing.
enum class TRefusal {
  rfTerminated,  // t1 is terminated while its request runs: soNotSent
  rfStopped,     // the send's stop token is stopped already: soCancelled
};

struct TRefusedCase {
  const char* Name;
  TRefusal Refusal;
  TSyncOutcome Outcome;  // what t0's send gives
};

class WaitCycleRefusedTest : public testing::TestWithParam<TRefusedCase> {};

// t0's request sends to t1 a request that is sure to be refused: t0 never
// waits on t1. Between t0's mark (if it makes one) and that refusal, t1's
// request sends to t0: no thread waits on another in a circle, so t1's send
// must wait for t0's request, not raise soWaitCycle.
TEST_P(WaitCycleRefusedTest, ASendSureToBeRefusedClosesNoCycle) {
  const TRefusedCase& C = GetParam();
#if !defined(__cpp_lib_jthread)
  // Before any thread is set going: a skip leaves the test at once.
  if (C.Refusal == TRefusal::rfStopped) GTEST_SKIP() << "no std::stop_token in this standard library";
#endif
  auto T0 = rtl::MakeNamedThread<TElegantThread>("t0", false);
  auto T1 = rtl::MakeNamedThread<TElegantThread>("t1", false);
  const std::thread::id Id0 = T0->Call([] { return std::this_thread::get_id(); }, "id");
  TBaton Running1, Go1, Done0, Done1;
  TSyncOutcome Outcome0 = TSyncOutcome::soPending;
  TSyncOutcome Outcome1 = TSyncOutcome::soPending;
  std::string Message1;
  T1->Queue(
      [&] {
        Running1.Notify();
        EXPECT_TRUE(Go1.WaitFor());
        try {
          T0->Synchronize([] {}, "t1-to-t0");
          Outcome1 = TSyncOutcome::soDone;
        } catch (const ESyncFailure& E) {
          Outcome1 = E.Outcome();
          Message1 = E.Message();
        }
        Done1.Notify();
      },
      "r1");
  ASSERT_TRUE(Running1.WaitFor());
  if (C.Refusal == TRefusal::rfTerminated) T1->Terminate();  // its running request goes on; later sends are refused
#if defined(__cpp_lib_jthread)
  std::stop_source Stopped;
  Stopped.request_stop();
#endif
  // Should t0's send mark its wait on t1 and read t1's mark (none), t1's
  // request sends to t0 there, and either raises or is pending on t0.
  rtl::AtNextTestPoint(
      rtl::TTestPoint::tpChainRead,
      [&] {
        Go1.Notify();
        EXPECT_TRUE(YieldUntil([&] { return Done1.Notified() || T0->PendingCount() == 1; }));
      },
      Id0);
  T0->Queue(
      [&] {
        try {
#if defined(__cpp_lib_jthread)
          if (C.Refusal == TRefusal::rfStopped)
            T1->Synchronize([] {}, Stopped.get_token(), "t0-to-t1");
          else
#endif
            T1->Synchronize([] {}, "t0-to-t1");
          Outcome0 = TSyncOutcome::soDone;
        } catch (const ESyncFailure& E) {
          Outcome0 = E.Outcome();
        }
        Done0.Notify();
      },
      "r0");
  ASSERT_TRUE(Done0.WaitFor());
  if (!Go1.Notified()) {
    // t0's send followed no marks (it knew it would send nothing): the point
    // is taken back, and t1's request sends to a t0 that waits on nothing.
    rtl::AtNextTestPoint(
        rtl::TTestPoint::tpChainRead, [] {}, std::this_thread::get_id());
    Go1.Notify();
  }
  ASSERT_TRUE(Done1.WaitFor());
  EXPECT_EQ(Outcome0, C.Outcome);
  EXPECT_EQ(Outcome1, TSyncOutcome::soDone) << Message1;
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitCycleRefusedTest,
                         testing::Values(TRefusedCase{"terminated", TRefusal::rfTerminated, TSyncOutcome::soNotSent},
                                         TRefusedCase{"stopped", TRefusal::rfStopped, TSyncOutcome::soCancelled}),
                         [](const testing::TestParamInfo<TRefusedCase>& AInfo) {
                           return std::string(AInfo.param.Name);
                         });

}  // namespace
