// Many senders at once on one data thread: the order across senders, thread
// churn, and the close that meets a flood.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSync.h"
#include "toolkit/uElegantThread.h"

namespace {

using testsupport::YieldUntil;
using toolkit::ESyncFailure;
using toolkit::TElegantThread;
using toolkit::TSyncOutcome;

rtl::TThreadPtr<TElegantThread> NewThread() {
  return rtl::MakeThread<TElegantThread>(false);
}

// A ring of senders passes a baton: the holder sends the step it holds,
// and only once that send has returned passes the baton on, so each step's
// send returned before the next one's began and the steps must run in
// their order. While waiting for the baton each sender floods requests of
// its own (their order per sender is checked too), so claims of every
// sender interleave with the steps, and the records come in several sizes
// (texts, larger callables) so that some do not fit at the end of a chunk.
TEST(ElegantThreadSendersTest, ABatonPassedAroundARingOfSendersRunsInTheOrderOfItsPasses) {
  constexpr int kSenders = 8;
  constexpr int kSteps = 4000;
  auto Thread = NewThread();
  std::atomic<int> Baton{0};  // the step to send next: sender Step % kSenders holds it
  // Touched on the data thread only, read after the final Synchronize.
  int NextStep = 0;
  int StepsOutOfOrder = 0;
  std::vector<int> LastOwn(kSenders, -1);
  int OwnOutOfOrder = 0;
  std::vector<std::thread> Senders;
  for (int S = 0; S < kSenders; ++S) {
    Senders.emplace_back([&, S] {
      int Own = 0;
      for (int Step = S; Step < kSteps; Step += kSenders) {
        for (int Seen = 0; (Seen = Baton.load(std::memory_order_acquire)) != Step;) {
          for (int I = 0; I < 3; ++I) {
            const std::string Text(static_cast<std::size_t>(Own % 40), 'o');
            Thread->Queue(
                [&LastOwn, &OwnOutOfOrder, S, N = Own] {
                  if (N != LastOwn[S] + 1) ++OwnOutOfOrder;
                  LastOwn[S] = N;
                },
                Text);
            ++Own;
          }
          if (Baton.load(std::memory_order_acquire) == Seen) Baton.wait(Seen, std::memory_order_acquire);
        }
        const auto Check = [&NextStep, &StepsOutOfOrder, Step] {
          if (Step != NextStep) ++StepsOutOfOrder;
          NextStep = Step + 1;
        };
        if (Step % 5 == 0)
          Thread->Synchronize(Check);  // a waiting send among the queued ones
        else
          Thread->Queue(Check, Step % 3 == 0 ? "a step with a text of some length" : "");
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

// Thousands of sender threads that each live for a few sends: every send
// runs, in its sender's order, and the list keeps nothing per sender (the
// address sanitizer's leak check sees what would stay behind).
TEST(ElegantThreadSendersTest, ThousandsOfShortLivedSendersEachRunInOrder) {
  constexpr int kThreads = 2000;
  constexpr int kAtOnce = 8;
  static constexpr int kEach = 4;
  auto Thread = NewThread();
  std::atomic<int> Ran{0};
  std::atomic<int> OutOfOrder{0};
  for (int Batch = 0; Batch < kThreads / kAtOnce; ++Batch) {
    std::vector<std::thread> Senders;
    for (int I = 0; I < kAtOnce; ++I) {
      Senders.emplace_back([&] {
        int Last = -1;  // touched on the data thread only; read after the Synchronize
        for (int N = 0; N < kEach; ++N) {
          Thread->Queue([&Last, &Ran, &OutOfOrder, N] {
            if (N != Last + 1) OutOfOrder.fetch_add(1);
            Last = N;
            Ran.fetch_add(1);
          });
        }
        Thread->Synchronize([&Last, &OutOfOrder] {
          if (Last != kEach - 1) OutOfOrder.fetch_add(1);
        });
      });
    }
    for (std::thread& Sender : Senders) Sender.join();
  }
  EXPECT_EQ(Ran.load(), kThreads * kEach);
  EXPECT_EQ(OutOfOrder.load(), 0);
  EXPECT_EQ(Thread->PendingCount(), 0);
}

// Counts the destruction of the one live copy of a request's callable: a
// queued request's callable is destroyed once, run or discarded, and a
// refused one's by its caller.
struct TCountedLife {
  explicit TCountedLife(std::atomic<int>& AEnded) noexcept : Ended(&AEnded) {}
  TCountedLife(TCountedLife&& A) noexcept : Ended(A.Ended), Live(std::exchange(A.Live, false)) {}
  TCountedLife(const TCountedLife&) = delete;
  TCountedLife& operator=(const TCountedLife&) = delete;
  TCountedLife& operator=(TCountedLife&&) = delete;
  ~TCountedLife() {
    if (Live) Ended->fetch_add(1);
  }
  std::atomic<int>* Ended;
  bool Live = true;
};

// Senders flood the thread with queued and waiting requests while it is
// terminated: every send before the close runs or is discarded, every one
// after it is refused, each callable ends once, no sender is left waiting,
// and what ran ran in each sender's order.
TEST(ElegantThreadSendersTest, AFloodOfSendersMeetsTheCloseEachRequestRunsOrIsDiscardedOrRefusedOnce) {
  constexpr int kSenders = 8;
  for (int Round = 0; Round < 3; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    auto Thread = NewThread();
    std::atomic<int> Calls{0}, Ended{0}, Ran{0}, OutOfOrder{0};
    std::atomic<int> WaitingDone{0}, WaitingDiscarded{0};
    std::vector<int> LastRan(kSenders, -1);  // each touched on the data thread only
    std::vector<std::thread> Senders;
    for (int S = 0; S < kSenders; ++S) {
      Senders.emplace_back([&, S] {
        for (int N = 0;; ++N) {
          try {
            if (N % 16 == 15) {
              Thread->Synchronize([] {});
              WaitingDone.fetch_add(1);
              continue;
            }
            Calls.fetch_add(1);
            Thread->Queue([&LastRan, &Ran, &OutOfOrder, S, N, Life = TCountedLife(Ended)] {
              if (N <= LastRan[S]) OutOfOrder.fetch_add(1);
              LastRan[S] = N;
              Ran.fetch_add(1);
            });
          } catch (const ESyncFailure& E) {
            if (E.Outcome() == TSyncOutcome::soNotSent) return;  // refused: the close has come
            EXPECT_EQ(E.Outcome(), TSyncOutcome::soDiscardedTerminated) << E.what();
            WaitingDiscarded.fetch_add(1);
          }
        }
      });
    }
    ASSERT_TRUE(YieldUntil([&] { return Ran.load() >= 2000; }));
    // Terminated from a request, so that the loop, busy with it, sees the
    // flag: a Terminate made while the loop sleeps between two sends would
    // find nobody to wake it, as every send after it is refused.
    TElegantThread* const Self = Thread.get();
    Thread->Queue([Self] { Self->Terminate(); }, "terminate");
    for (std::thread& Sender : Senders) Sender.join();
    Thread->WaitFor();
    EXPECT_EQ(Ended.load(), Calls.load()) << "each callable ended once: run, discarded or refused";
    EXPECT_LE(Ran.load(), Calls.load());
    EXPECT_EQ(OutOfOrder.load(), 0);
    EXPECT_EQ(Thread->PendingCount(), 0);
    EXPECT_GT(WaitingDone.load(), 0);
  }
}

}  // namespace
