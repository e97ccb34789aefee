// The cases, each a template over the implementation it runs (Peers.h).
// Every timed case reports the counter ns_per_req (see TPerRequest).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "Harness.h"
#include "Peers.h"

namespace bench {

// Collects the cost per request of each iteration and reports their median
// as the counter ns_per_req: a virtual machine's hiccups of a millisecond or
// more would swamp a mean.
class TPerRequest {
 public:
  explicit TPerRequest(benchmark::State& AState) : FState(AState) {}
  ~TPerRequest() {
    std::sort(FSamples.begin(), FSamples.end());
    FState.counters["ns_per_req"] = FSamples.empty() ? 0 : FSamples[FSamples.size() / 2];
    FState.SetItemsProcessed(static_cast<std::int64_t>(FRequests));
  }
  TPerRequest(const TPerRequest&) = delete;
  TPerRequest& operator=(const TPerRequest&) = delete;

  void Add(TClock::duration ATook, double ARequests) {
    FState.SetIterationTime(Seconds(ATook));
    FSamples.push_back(Nanoseconds(ATook) / ARequests);
    FRequests += ARequests;
  }

 private:
  benchmark::State& FState;
  std::vector<double> FSamples;
  double FRequests = 0;
};

// Each of ASenders threads sends an empty procedure and waits for it, again
// and again.
template <typename TPeer>
void RoundTrip(benchmark::State& AState, int ASenders) {
  TPeer Peer;
  TSenderPool Senders(ASenders);
  const int PerSender = Scale().RoundTripsPerSender;
  TPerRequest PerRequest(AState);
  for (auto _ : AState) {
    const TClock::time_point Start = TClock::now();
    Senders.Run([&](int) {
      for (int I = 0; I < PerSender; ++I) Peer.Send([] {});
    });
    PerRequest.Add(TClock::now() - Start, double(PerSender) * ASenders);
  }
}

// Each of ASenders threads sends its share of empty procedures without
// waiting, then one that marks its end; timed until every end has run. Each
// implementation keeps one sender's order, so a sender's end runs after all
// it sent.
template <typename TPeer>
void Throughput(benchmark::State& AState, int ASenders) {
  TPeer Peer;
  TSenderPool Senders(ASenders);
  const int PerSender = Scale().QueuedPerSender;
  TPerRequest PerRequest(AState);
  for (auto _ : AState) {
    std::atomic<int> Running{ASenders};
    const TClock::time_point Start = TClock::now();
    Senders.Run([&](int) {
      for (int I = 0; I < PerSender; ++I) Peer.Post([] {});
      Peer.Post([&Running] { Running.fetch_sub(1, std::memory_order_release); });
    });
    SpinUntil([&] { return Running.load(std::memory_order_acquire) == 0; });
    PerRequest.Add(TClock::now() - Start, (double(PerSender) + 1) * ASenders);
  }
}

// ABacklog empty procedures queued behind a first one that holds the thread,
// then released; timed from the release until the last has run. The held
// job and the sender spin, so neither adds a wake-up to the figure.
template <typename TPeer>
void Backlog(benchmark::State& AState, int ABacklog) {
  TPeer Peer;
  TPerRequest PerRequest(AState);
  for (auto _ : AState) {
    std::atomic<bool> Holding{false}, Released{false}, Drained{false};
    TClock::time_point Start;
    if constexpr (std::is_same_v<TPeer, TInlineFloor>) {
      Start = TClock::now();
      for (int I = 0; I < ABacklog; ++I) Peer.Post([] {});
    } else {
      Peer.Post([&] {
        Holding.store(true, std::memory_order_release);
        SpinUntil([&] { return Released.load(std::memory_order_acquire); });
      });
      SpinUntil(
          [&] { return Holding.load(std::memory_order_acquire); });  // the thread has woken: its wake-up is not timed
      for (int I = 0; I < ABacklog; ++I) Peer.Post([] {});
      Peer.Post([&Drained] { Drained.store(true, std::memory_order_release); });
      Start = TClock::now();
      Released.store(true, std::memory_order_release);
      SpinUntil([&] { return Drained.load(std::memory_order_acquire); });
    }
    PerRequest.Add(TClock::now() - Start, ABacklog);
  }
}

// A job posted to an idle thread (one that has had time to fall asleep),
// timed until the job starts.
template <typename TPeer>
void WakeUp(benchmark::State& AState) {
  TPeer Peer;
  TPerRequest PerRequest(AState);
  for (auto _ : AState) {
    std::this_thread::sleep_for(Scale().WakeUpGap);  // lets the thread fall asleep
    std::atomic<bool> Started{false};
    TClock::time_point StartedAt;
    const TClock::time_point Sent = TClock::now();
    Peer.Post([&] {
      StartedAt = TClock::now();
      Started.store(true, std::memory_order_release);
    });
    SpinUntil([&] { return Started.load(std::memory_order_acquire); });
    PerRequest.Add(StartedAt - Sent, 1);
  }
}

enum class TSendKind { skPost, skSend };

// Bytes and allocations per request, counted over every thread while a
// warmed-up implementation runs a batch.
template <typename TPeer>
void Memory(benchmark::State& AState, TSendKind AKind) {
  TPeer Peer;
  const int Requests = Scale().MemoryRequests;
  auto Batch = [&] {
    if (AKind == TSendKind::skSend) {
      for (int I = 0; I < Requests; ++I) Peer.Send([] {});
    } else {
      for (int I = 0; I < Requests; ++I) Peer.Post([] {});
      Peer.Send([] {});
    }
  };
  TAllocCount Counted;
  TClock::duration Took{};
  for (auto _ : AState) {
    Batch();  // warms caches, pools and queue blocks up
    const TClock::time_point Start = TClock::now();
    StartCountingAllocations();
    Batch();
    Counted = StopCountingAllocations();
    Took = TClock::now() - Start;
    AState.SetIterationTime(Seconds(Took));
  }
  AState.counters["allocs_per_req"] = double(Counted.Count) / Requests;
  AState.counters["bytes_per_req"] = double(Counted.Bytes) / Requests;
}

// A group of idle threads of one implementation over a span: the CPU time
// and the switches the operating system accounted to them.
template <typename TMakeIdle>
void Idle(benchmark::State& AState, TMakeIdle AMakeIdle) {
  for (auto _ : AState) {
    auto Group = AMakeIdle();  // keeps the threads alive; yields their ids
    const std::vector<pid_t> Tids = Group->ThreadIds();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // lets every thread fall asleep
    std::vector<TThreadUsage> Before;
    for (pid_t Tid : Tids) Before.push_back(ReadThreadUsage(Tid));
    const TClock::time_point Start = TClock::now();
    std::this_thread::sleep_for(Scale().IdleSpan);
    double CpuNs = 0, Switches = 0;
    for (std::size_t I = 0; I < Tids.size(); ++I) {
      const TThreadUsage After = ReadThreadUsage(Tids[I]);
      CpuNs += double(After.CpuNs - Before[I].CpuNs);
      Switches += double(After.Switches - Before[I].Switches);
    }
    AState.SetIterationTime(Seconds(TClock::now() - Start));
    AState.counters["threads"] = double(Tids.size());
    AState.counters["cpu_ms"] = CpuNs / 1e6;
    AState.counters["wakeups"] = Switches;
  }
}

// Six idle threads of a peer, for the idle case.
template <typename TPeer>
struct TIdlePeers {
  std::vector<std::unique_ptr<TPeer>> Peers;
  TIdlePeers() {
    for (int I = 0; I < 6; ++I) Peers.push_back(std::make_unique<TPeer>());
  }
  std::vector<pid_t> ThreadIds() {
    std::vector<pid_t> Tids;
    for (auto& Peer : Peers) Tids.push_back(ThreadIdOf(*Peer));
    return Tids;
  }
};

}  // namespace bench
