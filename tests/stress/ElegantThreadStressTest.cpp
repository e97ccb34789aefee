// Stress tests of TElegantThread under the interleaving shaker: many
// senders mixing Queue and Synchronize, and destruction with requests
// pending and senders waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "StressSupport.h"
#include "TestSync.h"
#include "rtl/testing/Shake.h"
#include "toolkit/uElegantThread.h"

namespace {

using stress::Scaled;
using stress::TSeeded;
using stress::TWatchdog;
using testsupport::TBaton;
using testsupport::YieldUntil;
using toolkit::TElegantThread;

// ---------------------------------------------------------------------------
// Many senders, many requests. Each request carries its sender and its
// number; the ledger, touched only by requests (so only on the data thread,
// and without a lock), checks that each sender's requests run exactly once
// and in order. A sender back from Synchronize checks that its request and
// every earlier one of its own have run.

struct TBulkCase {
  int Senders;
  std::uint64_t Seed;
};

std::vector<TBulkCase> BulkCases() {
  const int Cores = stress::UsableCpus();
  std::vector<TBulkCase> Cases;
  const std::vector<std::uint64_t> Seeds = stress::Seeds();
  const bool OneSeed = Seeds.size() == 1;  // THREADTOOLKIT_SHAKE_SEED repeats one seed
  std::uint64_t Seed = 1;
  for (int Senders : {1, 2, 4, 8, 2 * Cores}) Cases.push_back({Senders, OneSeed ? Seeds.front() : Seed++});
  return Cases;
}

std::string BulkName(const testing::TestParamInfo<TBulkCase>& AInfo) {
  return "senders" + std::to_string(AInfo.param.Senders) + "_seed" + std::to_string(AInfo.param.Seed);
}

class ElegantThreadBulkTest : public testing::TestWithParam<TBulkCase> {
 protected:
  void SetUp() override {
    rtl::shake::SetSeed(GetParam().Seed);
    // Millions of shake points: rare yields only, or the run would be
    // all pauses.
    rtl::shake::SetLevel(rtl::shake::TShakeLevel::slYields);
  }
  void TearDown() override {
    rtl::shake::SetLevel(rtl::shake::TShakeLevel::slFull);
    if (HasFailure())
      std::fprintf(stderr, "shake seed %llu failed; repeat with THREADTOOLKIT_SHAKE_SEED=%llu\n",
                   static_cast<unsigned long long>(GetParam().Seed), static_cast<unsigned long long>(GetParam().Seed));
  }
};

struct TLedger {
  explicit TLedger(int ASenders) : NextSeq(static_cast<std::size_t>(ASenders), 0) {}
  std::vector<std::int64_t> NextSeq;  // per sender: the number its next request must carry
  std::int64_t Total = 0;
  std::int64_t OutOfOrder = 0;
  void Run(int ASender, std::int64_t ASeq) {
    std::int64_t& Next = NextSeq[static_cast<std::size_t>(ASender)];
    if (Next != ASeq) ++OutOfOrder;
    Next = ASeq + 1;
    ++Total;
  }
};

TEST_P(ElegantThreadBulkTest, EveryRequestRunsOnceInEachSendersOrderAndEverySenderIsReleased) {
  const TBulkCase Case = GetParam();
  const int PerSender = std::min(Scaled(100000, 10000), Scaled(800000, 80000) / Case.Senders);
  TWatchdog Watchdog(Case.Seed);
  auto Thread = rtl::MakeThread<TElegantThread>(false);
  TElegantThread* Data = Thread.get();
  TLedger Ledger(Case.Senders);
  std::atomic<std::int64_t> EarlyReturns{0}, Synchronized{0};
  std::latch Go(Case.Senders);
  std::vector<std::thread> Senders;
  for (int S = 0; S < Case.Senders; ++S) {
    Senders.emplace_back([&, S] {
      std::mt19937_64 Random(Case.Seed * 1000003u + static_cast<std::uint64_t>(S));
      Go.arrive_and_wait();
      for (std::int64_t Seq = 0; Seq < PerSender; ++Seq) {
        auto Request = [&Ledger, S, Seq] { Ledger.Run(S, Seq); };
        if (Random() % 4 == 0) {
          Data->Synchronize(Request, "bulk");
          // Back from the wait: this request and all earlier ones of this
          // sender have run (what they wrote is visible here).
          if (Ledger.NextSeq[static_cast<std::size_t>(S)] != Seq + 1) ++EarlyReturns;
          ++Synchronized;
        } else {
          Data->Queue(Request, "bulk");
        }
        if (Seq % 4096 == 0) Watchdog.Kick("bulk sending");
      }
    });
  }
  for (auto& Sender : Senders) Sender.join();
  // Everything queued before this runs before it.
  std::int64_t Total = 0, OutOfOrder = 0;
  std::vector<std::int64_t> Next;
  Data->Synchronize(
      [&] {
        Total = Ledger.Total;
        OutOfOrder = Ledger.OutOfOrder;
        Next = Ledger.NextSeq;
      },
      "bulk: collect");
  EXPECT_EQ(EarlyReturns, 0) << "a Synchronize returned before its request had run";
  EXPECT_EQ(OutOfOrder, 0) << "a sender's requests ran out of order, twice or not at all";
  EXPECT_EQ(Total, static_cast<std::int64_t>(Case.Senders) * PerSender);
  for (int S = 0; S < Case.Senders; ++S) EXPECT_EQ(Next[static_cast<std::size_t>(S)], PerSender) << "sender " << S;
  EXPECT_GT(Synchronized, 0);
  Watchdog.Kick("bulk: destroy");
  Thread.reset();
}

INSTANTIATE_TEST_SUITE_P(Senders, ElegantThreadBulkTest, testing::ValuesIn(BulkCases()), BulkName);

// ---------------------------------------------------------------------------
// Destroy with requests pending and senders waiting: a request runs and
// holds the thread until the destruction asks it to stop; behind it wait
// queued requests and Synchronize senders. The running request finishes and
// its sender is released normally; the rest never run, each waiting sender
// is released with an Exception, and every queued closure is released.

class ElegantThreadDestroyTest : public TSeeded {};

TEST_P(ElegantThreadDestroyTest, DestroyWithRequestsPendingReleasesEverySender) {
  const int Cycles = Scaled(200, 50);
  TWatchdog Watchdog(Seed());
  for (int Cycle = 0; Cycle < Cycles; ++Cycle) {
    SCOPED_TRACE("cycle " + std::to_string(Cycle));
    Watchdog.Kick("destroy cycle: set up");
    auto Thread = rtl::MakeThread<TElegantThread>(false);
    TElegantThread* Data = Thread.get();
    auto Token = std::make_shared<int>(Cycle);
    std::atomic<int> LateRuns{0};
    TBaton Running;
    std::atomic<bool> SawStop{false};
    auto Blocker = [Data, &Running, &SawStop] {
      Running.Notify();
      SawStop = YieldUntil([Data] { return Data->WaitStop(); });
      // The destruction sets the stop request before the terminated flag: a
      // request that returned in between would let the loop start the next
      // one, which is allowed. Hold on until the flag is set too.
      YieldUntil([Data] { return Data->Terminated(); });
    };

    // The running request, sent by Queue or by a waiting sender.
    const bool BlockerWaits = Pick(2) == 0;
    std::atomic<int> BlockerReturned{0};
    std::thread BlockerSender;
    if (BlockerWaits) {
      BlockerSender = std::thread([&] {
        Data->Synchronize(Blocker, "blocker");
        ++BlockerReturned;
      });
    } else {
      Data->Queue(Blocker, "blocker");
    }
    ASSERT_TRUE(Running.WaitFor());

    const int Queued = Pick(6);
    for (int I = 0; I < Queued; ++I) Data->Queue([Token, &LateRuns] { ++LateRuns; }, "queued");
    const int Waiting = 1 + Pick(4);
    std::atomic<int> Discarded{0}, Returned{0};
    std::vector<std::thread> Waiters;
    for (int I = 0; I < Waiting; ++I) {
      Waiters.emplace_back([&] {
        try {
          Data->Synchronize([Token, &LateRuns] { ++LateRuns; }, "waiting");
          ++Returned;
        } catch (const toolkit::ESyncFailure& E) {
          if (E.Outcome() == toolkit::TSyncOutcome::soDiscardedDestroyed) ++Discarded;
        }
      });
    }
    // Every request is in the list before the destruction begins: no sender
    // touches the thread object once it is being freed.
    ASSERT_TRUE(YieldUntil([&] { return Data->PendingCount() == Queued + Waiting; }));

    Watchdog.Kick("destroy cycle: destroy");
    Thread.reset();
    for (auto& Waiter : Waiters) Waiter.join();
    if (BlockerSender.joinable()) BlockerSender.join();

    EXPECT_TRUE(SawStop) << "the running request was not asked to stop";
    EXPECT_EQ(LateRuns, 0) << "a request pending at the destruction ran";
    EXPECT_EQ(Returned, 0);
    EXPECT_EQ(Discarded, Waiting) << "a waiting sender was not released with the discard";
    EXPECT_EQ(BlockerReturned, BlockerWaits ? 1 : 0) << "the running request's sender was not released normally";
    EXPECT_EQ(Token.use_count(), 1) << "a discarded request still holds its closure";
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ElegantThreadDestroyTest, testing::ValuesIn(stress::Seeds()), stress::SeedName);

}  // namespace

// ---------------------------------------------------------------------------
// Senders that race the loop's end: four threads send without pause while a
// request ends the loop by raising an object not derived from
// std::exception. Every request they sent ran, was discarded or was
// refused, whichever side of the final discard its claim fell on: none is
// left in the list unrun and undiscarded (its callable would never be
// released, its sender never woken).

class ElegantThreadLoopEndTest : public TSeeded {};

TEST_P(ElegantThreadLoopEndTest, SendersRacingTheLoopsEndAreRunDiscardedOrRefused) {
  const int Cycles = Scaled(20, 5);
  TWatchdog Watchdog(Seed());
  for (int Cycle = 0; Cycle < Cycles; ++Cycle) {
    SCOPED_TRACE("cycle " + std::to_string(Cycle));
    Watchdog.Kick("loop-end cycle");
    auto Thread = rtl::MakeThread<toolkit::TElegantThread>();
    auto Token = std::make_shared<int>(0);
    std::atomic<int> Sent{0};
    std::vector<std::thread> Senders;
    for (int S = 0; S < 4; ++S) {
      Senders.emplace_back([&, S] {
        for (int I = 0;; ++I) {
          try {
            if ((I + S) % 4 == 0)
              Thread->Synchronize([T = Token] {}, "waiting");
            else
              Thread->Queue([T = Token] {}, "queued");
            Sent.fetch_add(1, std::memory_order_relaxed);
          } catch (const toolkit::ESyncFailure& E) {
            if (E.Outcome() == toolkit::TSyncOutcome::soNotSent) return;  // the list is closed
            EXPECT_EQ(E.Outcome(), toolkit::TSyncOutcome::soDiscardedLoopEnded);
          }
        }
      });
    }
    ASSERT_TRUE(YieldUntil([&] { return Sent.load(std::memory_order_relaxed) > 200 + Pick(800); }));
    try {
      Thread->Synchronize([] { throw 42; }, "ends the loop");
      ADD_FAILURE() << "the raising request returned normally";
    } catch (const toolkit::ESyncFailure& E) {
      EXPECT_EQ(E.Outcome(), toolkit::TSyncOutcome::soRaisedOther);
    }
    for (auto& Sender : Senders) Sender.join();
    // A sender is refused once the list is closed, which may be before the
    // ended loop has discarded all it held: wait for the loop's end.
    Thread->WaitFor();
    EXPECT_EQ(Token.use_count(), 1) << "every request was run, discarded or refused";
    EXPECT_EQ(Thread->PendingCount(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ElegantThreadLoopEndTest, testing::ValuesIn(stress::Seeds()), stress::SeedName);

// ---------------------------------------------------------------------------
// A torture of terminate, freeing and sends at random moments: four threads
// send every kind of request (queued, waiting, waiting with a deadline that
// may pass or not, Call) at a data thread that its owner terminates at a
// random moment or not, then frees at a random moment. Each send completes
// as sent, once (it ran, or was discarded or withdrawn and never ran, as
// its outcome says), or is refused; none touches freed memory (the
// sanitizers' side), and none is left unended (the watchdog's). The senders
// stop once refused; the object's destructor, the first step after freeing
// has closed it, waits for that, so that they call it while it is being
// freed and never after. A destroy slower than kSlowDestroy is reported
// with its seed. THREADTOOLKIT_TORTURE_CYCLES=N runs N cycles per seed
// instead of the few that fit CI's time.

namespace {

constexpr auto kSlowDestroy = std::chrono::seconds(1);

int TortureCycles(int ADefault) {
  const char* Text = std::getenv("THREADTOOLKIT_TORTURE_CYCLES");
  return Text != nullptr && *Text != '\0' ? std::max(1, std::atoi(Text)) : ADefault;
}

class TAwaitedThread : public TElegantThread {
 public:
  explicit TAwaitedThread(std::latch& ASendersDone) : TElegantThread(false), FSendersDone(ASendersDone) {}

 protected:
  ~TAwaitedThread() override { FSendersDone.wait(); }

 private:
  std::latch& FSendersDone;
};

class ElegantThreadTortureTest : public TSeeded {};

TEST_P(ElegantThreadTortureTest, TerminateFreeingAndSendsAtRandomMomentsEndEveryRequestOnceAsItsOutcomeSays) {
  using namespace std::chrono_literals;
  using toolkit::ESyncFailure;
  using toolkit::TSyncOutcome;
  constexpr int kSenders = 4;
  const int Cycles = TortureCycles(Scaled(40, 10));
  TWatchdog Watchdog(Seed());
  for (int Cycle = 0; Cycle < Cycles; ++Cycle) {
    SCOPED_TRACE("cycle " + std::to_string(Cycle));
    Watchdog.Kick("torture cycle");
    std::latch SendersDone(kSenders);
    auto Thread = rtl::MakeThread<TAwaitedThread>(SendersDone);
    TElegantThread* const Data = Thread.get();
    auto Token = std::make_shared<int>(0);
    std::atomic<int> Sent{0}, Wrong{0};
    const bool Terminates = Pick(2) == 0;
    std::vector<std::thread> Senders;
    for (int S = 0; S < kSenders; ++S) {
      Senders.emplace_back([&, S] {
        std::vector<std::shared_ptr<std::atomic<int>>> Unrun;  // withdrawn or discarded: must never run
        const std::chrono::nanoseconds Deadlines[] = {0ns, 1us, 50us, 1h};
        for (int I = 0;; ++I) {
          auto Runs = std::make_shared<std::atomic<int>>(0);
          const auto Request = [Runs, T = Token] { ++*Runs; };
          const int Kind = (I + S) % 5;
          try {
            switch (Kind) {
              case 0: Data->Queue(Request, "queued"); break;
              case 1: Data->Synchronize(Request, "waiting"); break;
              case 2: Data->Synchronize(Request, Deadlines[I % 4], "timed"); break;
              case 3: Data->Call(Request, Deadlines[(I + 1) % 4], "timed call"); break;
              default: Data->Call(Request, "call"); break;
            }
            if (Kind != 0 && *Runs != 1) ++Wrong;  // returned normally: it ran, once
            Sent.fetch_add(1, std::memory_order_relaxed);
          } catch (const ESyncFailure& E) {
            switch (E.Outcome()) {
              case TSyncOutcome::soNotSent: break;  // refused: terminated, or freeing has closed it
              case TSyncOutcome::soTimedOut:
              case TSyncOutcome::soDiscardedDestroyed:
              case TSyncOutcome::soDiscardedTerminated: Unrun.push_back(Runs); break;
              default: ++Wrong;
            }
            if (E.Outcome() == TSyncOutcome::soNotSent) break;
          }
        }
        SendersDone.count_down();
        // The thread has finished by the time the destructor lets the
        // senders go: what did not run never will.
        for (const auto& Runs : Unrun) {
          if (*Runs != 0) ++Wrong;
        }
      });
    }
    ASSERT_TRUE(YieldUntil([&] { return Sent.load(std::memory_order_relaxed) > Pick(2000); }));
    if (Terminates) {
      Data->Terminate();
      // The loop sees the flag before its next request; freeing comes a
      // random while later (the bound is the random delay, nothing waits on it).
      (void)YieldUntil([&] { return Sent.load(std::memory_order_relaxed) > Pick(4000); }, 5);
    }
    Watchdog.Kick("torture: free");
    const auto FreeStart = std::chrono::steady_clock::now();
    Thread.reset();
    const auto Freeing = std::chrono::steady_clock::now() - FreeStart;
    if (Freeing > kSlowDestroy) {
      std::fprintf(stderr, "slow destroy: %lld ms, cycle %d of shake seed %llu (THREADTOOLKIT_SHAKE_SEED=%llu)\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Freeing).count()),
                   Cycle, static_cast<unsigned long long>(Seed()), static_cast<unsigned long long>(Seed()));
    }
    for (auto& Sender : Senders) Sender.join();
    EXPECT_EQ(Wrong, 0)
        << "a request ran though its send said it did not, ran twice, or did not run though it said it did";
    EXPECT_EQ(Token.use_count(), 1) << "every request was run, discarded or refused";
    if (HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ElegantThreadTortureTest, testing::ValuesIn(stress::Seeds()), stress::SeedName);

}  // namespace
