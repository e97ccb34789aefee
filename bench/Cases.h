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
#include "uWorkThread.h"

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
// job sleeps while the backlog is filled (so that it does not compete for a
// CPU with the sender) and spins from just before the release, as the
// sender does after it, so that no wake-up is in the figure.
template <typename TPeer>
void Backlog(benchmark::State& AState, int ABacklog) {
  TPeer Peer;
  TPerRequest PerRequest(AState);
  std::vector<double> SendNs;
  for (auto _ : AState) {
    TClock::time_point Start;
    if constexpr (std::is_same_v<TPeer, TInlineFloor>) {
      Start = TClock::now();
      for (int I = 0; I < ABacklog; ++I) Peer.Post([] {});
    } else {
      // 0: held job not started; 1: it sleeps; 2: filled; 3: it spins;
      // 4: released.
      std::atomic<int> Stage{0};
      std::atomic<bool> Drained{false};
      Peer.Post([&] {
        Stage.store(1, std::memory_order_release);
        Stage.notify_one();
        Stage.wait(1, std::memory_order_acquire);
        Stage.store(3, std::memory_order_release);
        SpinUntil([&] { return Stage.load(std::memory_order_acquire) == 4; });
      });
      while (Stage.load(std::memory_order_acquire) == 0) Stage.wait(0, std::memory_order_acquire);
      const TClock::time_point Filling = TClock::now();
      for (int I = 0; I < ABacklog; ++I) Peer.Post([] {});
      SendNs.push_back(Nanoseconds(TClock::now() - Filling) / ABacklog);
      Peer.Post([&Drained] { Drained.store(true, std::memory_order_release); });
      Stage.store(2, std::memory_order_release);
      Stage.notify_one();
      SpinUntil([&] { return Stage.load(std::memory_order_acquire) == 3; });
      Start = TClock::now();
      Stage.store(4, std::memory_order_release);
      SpinUntil([&] { return Drained.load(std::memory_order_acquire); });
    }
    PerRequest.Add(TClock::now() - Start, ABacklog);
  }
  // What the sender paid per request while filling the backlog: the
  // sending side alone, with no thread taking requests at the same time.
  if (!SendNs.empty()) {
    std::sort(SendNs.begin(), SendNs.end());
    AState.counters["send_ns_per_req"] = SendNs[SendNs.size() / 2];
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

// The toolkit's idle program: five counting workers, not started, and a
// data thread, for the idle case.
struct TIdleToolkit {
  std::vector<rtl::TThreadPtr<demo::TWorkThread>> Workers;
  TElegantThreadPeer Data;
  TIdleToolkit() {
    for (int I = 0; I < 5; ++I) Workers.push_back(rtl::MakeThread<demo::TWorkThread>(false));
  }
  std::vector<pid_t> ThreadIds() {
    std::vector<pid_t> Tids;
    for (auto& Worker : Workers) Tids.push_back(TSimpleThreadPeer::ThreadIdOf(*Worker));
    Tids.push_back(ThreadIdOf(Data));
    return Tids;
  }
};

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
