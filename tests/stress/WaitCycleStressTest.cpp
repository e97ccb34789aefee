// Stress test of wait cycles across data threads: data threads whose
// requests Synchronize (or Call) on each other at random, nested a few
// deep, from many senders at once. Nothing may hang (the watchdog fails the
// run), and every soWaitCycle must name a cycle that was there: each
// request the message names made the send it says, and all those sends were
// in progress at one moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "StressSupport.h"
#include "rtl/testing/Shake.h"
#include "toolkit/uElegantThread.h"

namespace {

using stress::Scaled;
using stress::TSeeded;
using stress::TWatchdog;
using toolkit::ESyncFailure;
using toolkit::TElegantThread;
using toolkit::TSyncOutcome;

constexpr int kThreads = 5;   // data threads: every cycle is within the graph's bound
constexpr int kSenders = 8;   // plain threads that start the chains
constexpr int kMaxDepth = 4;  // sends nested in one chain, at most

// The one send a request makes, written on its data thread, read once
// every sender has returned. Times are ticks of one clock for the run.
struct TSendLog {
  int From = -1;
  int To = -1;
  std::uint64_t Start = 0;  // before the send
  std::uint64_t End = 0;    // after it returned or raised
};

// The members of the cycle a message names, in its order: each as
// "sN" (running "qM"), read as (N, M).
std::vector<std::pair<int, std::size_t>> CycleOf(const std::string& AMessage) {
  static const std::string kBetween = "\" (running \"q";
  std::vector<std::pair<int, std::size_t>> Members;
  for (std::size_t At = AMessage.find("\"s"); At != std::string::npos; At = AMessage.find("\"s", At + 1)) {
    std::size_t End = 0;
    const int Thread = std::stoi(AMessage.substr(At + 2), &End);
    const std::size_t Text = At + 2 + End;
    if (AMessage.compare(Text, kBetween.size(), kBetween) != 0) continue;
    Members.emplace_back(Thread, std::stoull(AMessage.substr(Text + kBetween.size())));
  }
  return Members;
}

class WaitCycleStressTest : public TSeeded {
 protected:
  void SetUp() override {
    TSeeded::SetUp();
    rtl::shake::SetLevel(rtl::shake::TShakeLevel::slYields);  // many shake points per round: rare yields only
  }
};

TEST_P(WaitCycleStressTest, DataThreadsSendingToEachOtherAtRandomNeverHangAndRaiseOnlyOnRealCycles) {
  const int PerSender = Scaled(1500, 200);
  TWatchdog Watchdog(Seed());
  std::vector<rtl::TThreadPtr<TElegantThread>> Threads;
  for (int I = 0; I < kThreads; ++I)
    Threads.push_back(rtl::MakeNamedThread<TElegantThread>("s" + std::to_string(I), false));

  std::vector<TSendLog> Log(static_cast<std::size_t>(kSenders) * static_cast<std::size_t>(PerSender) * kMaxDepth);
  std::atomic<std::uint64_t> Clock{0};
  std::atomic<std::size_t> NextId{0};
  std::mutex Lock;                                          // guards Raises and Wrong
  std::vector<std::pair<std::size_t, std::string>> Raises;  // the raising request, and the message
  std::vector<std::string> Wrong;                           // failures other than a wait cycle

  // The request AId, running on AFrom: sends a request to another thread,
  // which does the same, ADepth deep; the request's text is "q" + its id.
  std::function<void(int, std::size_t, int, std::uint64_t)> Body = [&](int AFrom, std::size_t AId, int ADepth,
                                                                       std::uint64_t ASeed) {
    if (ADepth == 0) return;
    std::mt19937_64 Random(ASeed);
    int To = static_cast<int>(Random() % (kThreads - 1));
    if (To >= AFrom) ++To;
    const std::size_t Child = NextId.fetch_add(1);
    if (Child >= Log.size()) return;  // the log is full: the chain ends here
    const std::uint64_t ChildSeed = Random();
    const auto Run = [&, To, Child, ADepth, ChildSeed] { Body(To, Child, ADepth - 1, ChildSeed); };
    const std::string Text = "q" + std::to_string(Child);
    TSendLog& Mine = Log[AId];
    Mine.From = AFrom;
    Mine.To = To;
    Mine.Start = Clock.fetch_add(1) + 1;
    try {
      TElegantThread& Target = *Threads[static_cast<std::size_t>(To)];
      switch (Random() % 3) {
        case 0: Target.Synchronize(Run, Text); break;
        case 1: Target.Synchronize(Run, std::chrono::seconds(300), Text); break;
        default:
          Target.Call(
              [&] {
                Run();
                return 1;
              },
              Text);
          break;
      }
      Mine.End = Clock.fetch_add(1) + 1;
    } catch (const ESyncFailure& E) {
      Mine.End = Clock.fetch_add(1) + 1;
      const std::lock_guard Guard(Lock);
      if (E.Outcome() == TSyncOutcome::soWaitCycle)
        Raises.emplace_back(AId, E.Message());
      else
        Wrong.push_back(E.Message());
    }
  };

  std::latch Go(kSenders);
  std::vector<std::thread> Senders;
  for (int S = 0; S < kSenders; ++S) {
    Senders.emplace_back([&, S] {
      std::mt19937_64 Random(Seed() * 7919u + static_cast<std::uint64_t>(S));
      Go.arrive_and_wait();
      for (int Round = 0; Round < PerSender; ++Round) {
        const int On = static_cast<int>(Random() % kThreads);
        const std::size_t Id = NextId.fetch_add(1);
        if (Id >= Log.size()) break;
        const int Depth = 1 + static_cast<int>(Random() % kMaxDepth);
        const std::uint64_t ChildSeed = Random();
        // From a plain thread: never part of a cycle, never refused.
        Threads[static_cast<std::size_t>(On)]->Synchronize(
            [&, On, Id, Depth, ChildSeed] { Body(On, Id, Depth, ChildSeed); }, "q" + std::to_string(Id));
        if (Round % 256 == 0) Watchdog.Kick("wait cycles: sending");
      }
    });
  }
  for (auto& Sender : Senders) Sender.join();
  Watchdog.Kick("wait cycles: checking");

  EXPECT_TRUE(Wrong.empty()) << Wrong.front();
  // Each raise names the threads of its cycle, from the raiser on, with
  // the text of the request each was running.
  for (const auto& [Raiser, Message] : Raises) {
    SCOPED_TRACE(Message);
    const std::vector<std::pair<int, std::size_t>> Cycle = CycleOf(Message);  // thread, request
    ASSERT_GE(Cycle.size(), 2u);
    ASSERT_EQ(Cycle.front().second, Raiser) << "the cycle begins with the raising request";
    std::uint64_t LastStart = 0;
    std::uint64_t FirstEnd = UINT64_MAX;
    for (std::size_t I = 0; I < Cycle.size(); ++I) {
      const TSendLog& Send = Log[Cycle[I].second];
      const int Next = Cycle[(I + 1) % Cycle.size()].first;
      EXPECT_EQ(Send.From, Cycle[I].first) << "request q" << Cycle[I].second << " ran elsewhere";
      EXPECT_EQ(Send.To, Next) << "request q" << Cycle[I].second << " sent elsewhere";
      LastStart = std::max(LastStart, Send.Start);
      FirstEnd = std::min(FirstEnd, Send.End);
    }
    EXPECT_LT(LastStart, FirstEnd) << "the sends of the cycle were never all in progress at once";
  }
  std::printf("wait cycles: %zu requests, %zu raised soWaitCycle\n", std::min(NextId.load(), Log.size()),
              Raises.size());
  EXPECT_FALSE(Raises.empty()) << "no cycle formed: the run did not test what it is for";
  Watchdog.Kick("wait cycles: destroy");
  Threads.clear();
}

INSTANTIATE_TEST_SUITE_P(Seeds, WaitCycleStressTest, testing::ValuesIn(stress::Seeds()), stress::SeedName);

}  // namespace
