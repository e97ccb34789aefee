// The request path's choice, and the lane path's own cases: the order across
// senders as they go from sending alone to sending among many (unstamped and
// stamped records mixed), and the lanes' memory as sender threads and data
// threads come and go. The lane cases skip where the shared path runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "TestSync.h"
#include "toolkit/uElegantThread.h"
#include "uRequestLanes.h"

namespace {

using testsupport::TBaton;
using testsupport::YieldUntil;
using toolkit::RequestPathInUse;
using toolkit::TElegantThread;
using toolkit::TRequestPath;
using toolkit::detail::TLaneSet;

rtl::TThreadPtr<TElegantThread> NewThread() {
  return rtl::MakeThread<TElegantThread>(false);
}

bool OnLanes() {
  return RequestPathInUse().Path == TRequestPath::rpLanes;
}

TEST(RequestPathTest, TheChoiceFollowsTheVariableAndTheCounter) {
  struct TCase {
    const char* Variable;
    const char* Untrusted;
    TRequestPath Path;
    const char* Says;
  };
  const char* const NotTsc = "the kernel's clock source is not tsc";
  const TCase Cases[] = {
      {nullptr, nullptr, TRequestPath::rpLanes, "clock source is tsc"},
      {nullptr, NotTsc, TRequestPath::rpShared, NotTsc},
      {"shared", nullptr, TRequestPath::rpShared, "TOOLKIT_REQUEST_PATH=shared"},
      {"shared", NotTsc, TRequestPath::rpShared, "TOOLKIT_REQUEST_PATH=shared"},
      {"lanes", nullptr, TRequestPath::rpLanes, "TOOLKIT_REQUEST_PATH=lanes"},
      {"lanes", NotTsc, TRequestPath::rpShared, NotTsc},  // asked for, but the counter is not trusted
      {"fast", nullptr, TRequestPath::rpLanes, "TOOLKIT_REQUEST_PATH=fast is neither shared nor lanes"},
      {"fast", NotTsc, TRequestPath::rpShared, "is neither shared nor lanes"},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Variable != nullptr ? C.Variable : "(unset)") + ", " +
                 (C.Untrusted != nullptr ? C.Untrusted : "trusted"));
    const toolkit::TRequestPathChoice Choice = toolkit::detail::ChooseRequestPath(C.Variable, C.Untrusted);
    EXPECT_EQ(Choice.Path, C.Path);
    EXPECT_NE(Choice.Reason.find(C.Says), std::string::npos) << Choice.Reason;
  }
}

TEST(RequestPathTest, TheProcessTakesThePathItReports) {
  const toolkit::TRequestPathChoice Expected =
      toolkit::detail::ChooseRequestPath(std::getenv("TOOLKIT_REQUEST_PATH"), toolkit::detail::CounterUntrusted());
  EXPECT_EQ(RequestPathInUse().Path, Expected.Path);
  EXPECT_EQ(RequestPathInUse().Reason, Expected.Reason);
  // And it is taken: a first send from a thread makes it a lane, or not.
  auto Thread = NewThread();
  std::size_t Before = 0, During = 0;
  std::thread Sender([&] {
    Before = TLaneSet::LiveLanes();
    Thread->Synchronize([] {});
    During = TLaneSet::LiveLanes();
  });
  Sender.join();
  EXPECT_EQ(During, OnLanes() ? Before + 1 : Before);
}

// A ring of senders passes a baton: each step's send returns before the next
// one's begins, so the steps must run in their order. In the quiet phases the
// holder sends alone (its lane the only one active: unstamped records); in
// the busy ones every sender sends a few of its own at each pass of the baton (stamped
// records, merged below the horizon). The phases change every few steps, so
// that lanes go idle and are activated again, and records of both kinds meet.
TEST(ElegantThreadLanesTest, TheOrderAcrossSendersHoldsAsTheyGoFromAloneToMany) {
  constexpr int kSenders = 24;
  constexpr int kSteps = 6000;
  constexpr int kPhase = 150;  // steps in one phase
  auto Thread = NewThread();
  std::atomic<int> Baton{0};
  int NextStep = 0;  // the data thread's, read after the final Synchronize
  int StepsOutOfOrder = 0;
  std::vector<int> LastOwn(kSenders, -1);
  int OwnOutOfOrder = 0;
  std::vector<std::thread> Senders;
  for (int S = 0; S < kSenders; ++S) {
    Senders.emplace_back([&, S] {
      int Own = 0;
      for (int Step = S; Step < kSteps; Step += kSenders) {
        for (int Seen = 0; (Seen = Baton.load(std::memory_order_acquire)) != Step;) {
          if ((Seen / kPhase) % 2 == 1) {
            // Busy: a few of its own at each pass of the baton.
            for (int I = 0; I < 3; ++I) {
              Thread->Queue([&LastOwn, &OwnOutOfOrder, S, N = Own] {
                if (N != LastOwn[S] + 1) ++OwnOutOfOrder;
                LastOwn[S] = N;
              });
              ++Own;
            }
          }
          if (Baton.load(std::memory_order_acquire) == Seen) Baton.wait(Seen, std::memory_order_acquire);
        }
        const auto Check = [&NextStep, &StepsOutOfOrder, Step] {
          if (Step != NextStep) ++StepsOutOfOrder;
          NextStep = Step + 1;
        };
        if (Step % 7 == 0)
          Thread->Synchronize(Check);
        else
          Thread->Queue(Check);
        Baton.store(Step + 1, std::memory_order_release);
        Baton.notify_all();
      }
    });
  }
  for (std::thread& Sender : Senders) Sender.join();
  Thread->Synchronize([] {});
  EXPECT_EQ(StepsOutOfOrder, 0);
  EXPECT_EQ(NextStep, kSteps);
  EXPECT_EQ(OwnOutOfOrder, 0);
  EXPECT_EQ(Thread->PendingCount(), 0);
}

// Sender threads that each live for a few sends: their lanes are freed once
// the data thread has taken what they hold, while others keep coming, and
// all of them once it goes idle.
TEST(ElegantThreadLanesTest, TheLanesOfExitedSendersAreFreed) {
  if (!OnLanes()) GTEST_SKIP() << "the shared path keeps no lanes";
  constexpr int kThreads = 2000;
  constexpr int kAtOnce = 8;
  auto Thread = NewThread();
  const std::size_t Before = TLaneSet::LiveLanes();
  std::size_t Most = 0;
  std::atomic<int> Ran{0};
  for (int Batch = 0; Batch < kThreads / kAtOnce; ++Batch) {
    std::vector<std::thread> Senders;
    for (int I = 0; I < kAtOnce; ++I) {
      Senders.emplace_back([&] {
        for (int N = 0; N < 3; ++N) Thread->Queue([&Ran] { Ran.fetch_add(1); });
        Thread->Synchronize([&Ran] { Ran.fetch_add(1); });
      });
    }
    for (std::thread& Sender : Senders) Sender.join();
    Most = std::max(Most, TLaneSet::LiveLanes());
  }
  EXPECT_EQ(Ran.load(), kThreads * 4);
  EXPECT_LE(Most, Before + std::size_t{4} * kAtOnce) << "the lanes of exited senders pile up";
  Thread->Synchronize([] {});  // the data thread goes idle after it, and frees what is left
  EXPECT_TRUE(YieldUntil([&] { return TLaneSet::LiveLanes() <= Before + 1; }))
      << TLaneSet::LiveLanes() << " lanes alive, " << Before << " before";
}

// A data thread freed while the threads that sent to it live on: they send
// to another one and exit; no lane is touched after it is freed (the address
// sanitizer's check) and none is left behind.
TEST(ElegantThreadLanesTest, ADataThreadFreedBeforeItsSendersLeavesThemFreeToSendElsewhere) {
  constexpr int kSenders = 8;
  const std::size_t Before = TLaneSet::LiveLanes();
  auto First = NewThread();
  auto Second = NewThread();
  std::latch Sent(kSenders);
  TBaton Freed;
  std::atomic<int> Ran{0};
  std::vector<std::thread> Senders;
  for (int S = 0; S < kSenders; ++S) {
    Senders.emplace_back([&] {
      First->Queue([&Ran] { Ran.fetch_add(1); });
      First->Synchronize([&Ran] { Ran.fetch_add(1); });
      Sent.count_down();
      EXPECT_TRUE(Freed.WaitFor());
      for (int N = 0; N < 3; ++N) Second->Queue([&Ran] { Ran.fetch_add(1); });
      Second->Synchronize([&Ran] { Ran.fetch_add(1); });
    });
  }
  Sent.wait();
  First.reset();
  Freed.Notify();
  for (std::thread& Sender : Senders) Sender.join();
  EXPECT_EQ(Ran.load(), kSenders * 6);
  Second->Synchronize([] {});
  EXPECT_TRUE(YieldUntil([&] { return TLaneSet::LiveLanes() <= Before + 1; }))
      << TLaneSet::LiveLanes() << " lanes alive, " << Before << " before";
  Second.reset();
}

}  // namespace
