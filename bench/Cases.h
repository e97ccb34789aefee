// The cases, each a template over the implementation it runs (Peers.h).
// Every timed case reports the counter ns_per_req (see TPerRequest); those
// that wait for each request also cpu_ns_per_req, the CPU time the sending
// threads and the implementation's thread burnt per request.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "Harness.h"
#include "Peers.h"
#include "toolkit/uElegantThread.h"
#include "toolkit/uSimpleThread.h"

namespace bench {

// The median of some samples (0 for none).
inline double Median(std::vector<double> ASamples) {
  if (ASamples.empty()) return 0;
  std::sort(ASamples.begin(), ASamples.end());
  return ASamples[ASamples.size() / 2];
}

// Collects the cost per request of each iteration and reports their median
// as the counter ns_per_req (and cpu_ns_per_req when CPU time was added): a
// virtual machine's hiccups of a millisecond or more would swamp a mean.
class TPerRequest {
 public:
  explicit TPerRequest(benchmark::State& AState) : FState(AState) {}
  ~TPerRequest() {
    FState.counters["ns_per_req"] = Median(FSamples);
    if (!FCpuSamples.empty()) FState.counters["cpu_ns_per_req"] = Median(FCpuSamples);
    FState.SetItemsProcessed(static_cast<std::int64_t>(FRequests));
  }
  TPerRequest(const TPerRequest&) = delete;
  TPerRequest& operator=(const TPerRequest&) = delete;

  void Add(TClock::duration ATook, double ARequests) {
    FState.SetIterationTime(Seconds(ATook));
    FSamples.push_back(Nanoseconds(ATook) / ARequests);
    FRequests += ARequests;
  }
  // The CPU time of the iteration last added, over all the threads it kept
  // busy.
  void AddCpu(std::uint64_t ACpuNs, double ARequests) { FCpuSamples.push_back(double(ACpuNs) / ARequests); }

 private:
  benchmark::State& FState;
  std::vector<double> FSamples;
  std::vector<double> FCpuSamples;
  double FRequests = 0;
};

// The CPU time of some threads of this process so far, added up.
inline std::uint64_t CpuNsOf(const std::vector<pid_t>& ATids) {
  std::uint64_t Sum = 0;
  for (pid_t Tid : ATids) Sum += ThreadCpuNs(Tid);
  return Sum;
}

// The calling thread's CPU time so far, in nanoseconds.
inline std::uint64_t OwnCpuNs() {
  timespec Now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &Now);
  return static_cast<std::uint64_t>(Now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(Now.tv_nsec);
}

// Each of ASenders threads sends an empty procedure and waits for it, again
// and again. Besides the time, the CPU time of every sender and of the
// implementation's thread per round trip: what spinning instead of sleeping
// costs.
template <typename TPeer>
void RoundTrip(benchmark::State& AState, int ASenders) {
  TPeer Peer;
  TSenderPool Senders(ASenders);
  const int PerSender = Scale().RoundTripsPerSender;
  std::vector<pid_t> Busy(ASenders);
  Senders.Run([&](int ASender) { Busy[ASender] = CurrentTid(); });
  Busy.push_back(ThreadIdOf(Peer));
  TPerRequest PerRequest(AState);
  for (auto _ : AState) {
    const std::uint64_t CpuBefore = CpuNsOf(Busy);
    const TClock::time_point Start = TClock::now();
    Senders.Run([&](int) {
      for (int I = 0; I < PerSender; ++I) Peer.Send([] {});
    });
    const TClock::time_point End = TClock::now();
    const double Requests = double(PerSender) * ASenders;
    PerRequest.Add(End - Start, Requests);
    PerRequest.AddCpu(CpuNsOf(Busy) - CpuBefore, Requests);
  }
}

// The round trip of RoundTrip with one sender, made from a request running
// on another data thread: each Synchronize is marked in the wait graph and
// follows its marks first (toolkit/uElegantThread.h, "Wait cycles"). The
// toolkit alone: no peer has the notion.
inline void NestedRoundTrip(benchmark::State& AState) {
  auto Outer = rtl::MakeThread<toolkit::TElegantThread>(false);
  auto Inner = rtl::MakeThread<toolkit::TElegantThread>(false);
  const int Requests = Scale().RoundTripsPerSender;
  TPerRequest PerRequest(AState);
  for (auto _ : AState) {
    TClock::duration Took{};
    Outer->Synchronize([&] {
      const TClock::time_point Start = TClock::now();
      for (int I = 0; I < Requests; ++I) Inner->Synchronize([] {});
      Took = TClock::now() - Start;
    });
    PerRequest.Add(Took, double(Requests));
  }
}

// The round trip of one sender while AIdle other threads, each of which has
// sent once, stay alive and idle: what a path that keeps state per sender
// would pay for senders that no longer send.
template <typename TPeer>
void RoundTripWithIdleSenders(benchmark::State& AState, int AIdle) {
  TPeer Peer;
  std::atomic<int> Sent{0};
  std::atomic<bool> Done{false};
  std::vector<std::thread> Idle;
  for (int I = 0; I < AIdle; ++I) {
    Idle.emplace_back([&] {
      Peer.Send([] {});
      Sent.fetch_add(1, std::memory_order_release);
      Done.wait(false, std::memory_order_acquire);
    });
  }
  SpinUntil([&] { return Sent.load(std::memory_order_acquire) == AIdle; });
  const int Requests = Scale().RoundTripsPerSender;
  TPerRequest PerRequest(AState);
  for (auto _ : AState) {
    const TClock::time_point Start = TClock::now();
    for (int I = 0; I < Requests; ++I) Peer.Send([] {});
    PerRequest.Add(TClock::now() - Start, Requests);
  }
  Done.store(true, std::memory_order_release);
  Done.notify_all();
  for (std::thread& Thread : Idle) Thread.join();
}

// One waiting send a millisecond (a timer paces them), each to a thread that
// has had the time to fall asleep, or to spin for the whole gap: the time
// of one such round trip (ns_per_req, the median) and the CPU time it costs
// (cpu_ns_per_req): the sender's during the send, plus the implementation's
// thread's over the whole run, gaps included, per request; of that the
// thread's alone (thread_cpu_ns_per_req).
template <typename TPeer>
void IsolatedRequest(benchmark::State& AState) {
  TPeer Peer;
  const pid_t PeerTid = ThreadIdOf(Peer);
  const int Requests = Scale().IsolatedRequests;
  const long GapNs = static_cast<long>(std::chrono::nanoseconds(Scale().IsolatedGap).count());
  timespec Next{};
  auto SleepOneGap = [&] {
    Next.tv_nsec += GapNs;
    while (Next.tv_nsec >= 1000000000L) {
      Next.tv_nsec -= 1000000000L;
      ++Next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &Next, nullptr) != 0) {
    }
  };
  std::vector<double> Latencies, CpuPerRequest, ThreadCpuPerRequest;
  for (auto _ : AState) {
    std::vector<double> Took;
    TClock::duration Total{};
    std::uint64_t SenderCpu = 0;
    clock_gettime(CLOCK_MONOTONIC, &Next);
    SleepOneGap();
    const std::uint64_t ThreadBefore = ThreadCpuNs(PeerTid);
    for (int I = 0; I < Requests; ++I) {
      const std::uint64_t CpuBefore = OwnCpuNs();
      const TClock::time_point Start = TClock::now();
      Peer.Send([] {});
      const TClock::time_point End = TClock::now();
      SenderCpu += OwnCpuNs() - CpuBefore;
      Took.push_back(Nanoseconds(End - Start));
      Total += End - Start;
      SleepOneGap();
    }
    const std::uint64_t ThreadCpu = ThreadCpuNs(PeerTid) - ThreadBefore;
    AState.SetIterationTime(Seconds(Total));
    Latencies.push_back(Median(Took));
    CpuPerRequest.push_back(double(SenderCpu + ThreadCpu) / Requests);
    ThreadCpuPerRequest.push_back(double(ThreadCpu) / Requests);
  }
  AState.counters["ns_per_req"] = Median(Latencies);
  AState.counters["cpu_ns_per_req"] = Median(CpuPerRequest);
  AState.counters["thread_cpu_ns_per_req"] = Median(ThreadCpuPerRequest);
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

// A flood of kFloodRequests empty procedures split over ASenders threads,
// each sending its share without waiting and then one that marks its end;
// timed until every end has run (ns_per_req). Beside the time, each
// sender's share: the time from the start until its own end ran, the
// slowest sender's over the fastest's (share_spread, the median over the
// iterations). With ATimeEachSend every send is also timed on its own, and
// the longest (worst_send_us) and the 99.9th percentile (p999_send_us) over
// all the iterations are stated: what a sender may wait on a crowded
// machine (a clock read on each side of every send adds to ns_per_req).
inline constexpr int kFloodRequests = 1 << 20;

template <typename TPeer>
void Flood(benchmark::State& AState, int ASenders, bool ATimeEachSend = false) {
  TPeer Peer;
  TSenderPool Senders(ASenders);
  const int Requests = Scale().QueuedPerSender >= 100000 ? kFloodRequests : Scale().QueuedPerSender;
  TPerRequest PerRequest(AState);
  std::vector<double> Spreads;
  // Send times in microseconds, per sender (each writes only its own).
  std::vector<std::vector<float>> SendUs(ASenders);
  for (auto _ : AState) {
    std::atomic<int> Running{ASenders};
    std::vector<TClock::time_point> Ended(ASenders);
    const TClock::time_point Start = TClock::now();
    Senders.Run([&](int ASender) {
      const int Share = Requests / ASenders + (ASender < Requests % ASenders ? 1 : 0);
      if (ATimeEachSend) {
        std::vector<float>& Own = SendUs[ASender];
        for (int I = 0; I < Share; ++I) {
          const TClock::time_point Before = TClock::now();
          Peer.Post([] {});
          Own.push_back(float(Nanoseconds(TClock::now() - Before) / 1000));
        }
      } else {
        for (int I = 0; I < Share; ++I) Peer.Post([] {});
      }
      Peer.Post([&Running, &Ended, ASender] {
        Ended[ASender] = TClock::now();
        Running.fetch_sub(1, std::memory_order_release);
      });
    });
    SpinUntil([&] { return Running.load(std::memory_order_acquire) == 0; });
    PerRequest.Add(TClock::now() - Start, double(Requests) + ASenders);
    const auto [Fastest, Slowest] = std::minmax_element(Ended.begin(), Ended.end());
    Spreads.push_back(Nanoseconds(*Slowest - Start) / std::max(1.0, Nanoseconds(*Fastest - Start)));
  }
  AState.counters["share_spread"] = Median(Spreads);
  if (ATimeEachSend) {
    std::vector<float> All;
    for (const auto& Own : SendUs) All.insert(All.end(), Own.begin(), Own.end());
    if (!All.empty()) {
      const auto At = All.begin() + static_cast<std::ptrdiff_t>(double(All.size() - 1) * 0.999);
      std::nth_element(All.begin(), At, All.end());
      AState.counters["p999_send_us"] = *At;
      AState.counters["worst_send_us"] = *std::max_element(All.begin(), All.end());
    }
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

// What an implementation keeps after a burst: ARequests requests queued
// behind one that holds the thread, then released and drained, then the
// thread left idle for ASettle. Compares the bytes held in blocks of
// operator new (and of moodycamel's own allocator) and the process's
// resident set (which also sees memory taken with malloc directly, such as
// Qt's event list) with just before the burst. Run in a process of its own
// (RunBurstInChild), so that what earlier cases left in pools and in the
// allocator does not hide what the burst costs.
template <typename TPeer>
TBurstFigures Burst(int ARequests, std::chrono::milliseconds ASettle) {
  TPeer Peer;
  Peer.Send([] {});  // the thread runs and has sent once
  std::this_thread::sleep_for(ASettle);
  TBurstFigures Figures;
  const std::uint64_t RssBefore = ResidentBytes();
  StartTrackingLiveBytes();
  const TClock::time_point Start = TClock::now();
  std::atomic<int> Stage{0};  // 0: the held job not started; 1: it holds; 2: released
  Peer.Post([&Stage] {
    Stage.store(1, std::memory_order_release);
    Stage.notify_one();
    Stage.wait(1, std::memory_order_acquire);
  });
  while (Stage.load(std::memory_order_acquire) == 0) Stage.wait(0, std::memory_order_acquire);
  for (int I = 0; I < ARequests; ++I) Peer.Post([] {});
  Figures.PeakBytes = LiveBytesSinceStart();
  Figures.RssPeakBytes = std::int64_t(ResidentBytes() - RssBefore);
  Stage.store(2, std::memory_order_release);
  Stage.notify_one();
  Peer.Send([] {});  // every request of the burst has run
  Figures.TookNs = Nanoseconds(TClock::now() - Start);
  std::this_thread::sleep_for(ASettle);  // the thread is idle
  Figures.HeldBytes = LiveBytesSinceStart();
  Figures.RssBytes = std::int64_t(ResidentBytes() - RssBefore);
  StopTrackingLiveBytes();
  return Figures;
}

// The burst above, in a child process, for the implementation TPeer: in
// megabytes, the bytes held after it (held_mb) and at the full backlog
// (peak_mb), and the resident set's growth (rss_mb, rss_peak_mb).
template <typename TPeer>
void MemoryAfterBurst(benchmark::State& AState) {
  constexpr double kMb = 1024.0 * 1024.0;
  for (auto _ : AState) {
    const TBurstFigures Figures = RunBurstInChild(TPeer::kName, Scale().BurstRequests, Scale().BurstSettle);
    AState.SetIterationTime(Figures.TookNs / 1e9);
    AState.counters["held_mb"] = double(Figures.HeldBytes) / kMb;
    AState.counters["peak_mb"] = double(Figures.PeakBytes) / kMb;
    AState.counters["rss_mb"] = double(Figures.RssBytes) / kMb;
    AState.counters["rss_peak_mb"] = double(Figures.RssPeakBytes) / kMb;
  }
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

// A worker with nothing handed in: its loop sleeps on its wake event, as a
// program's workers do between jobs.
class TIdleWorker final : public toolkit::TSimpleThread {
 protected:
  ~TIdleWorker() override = default;
};

// The toolkit's idle program: five idle workers and a data thread, for the
// idle case.
struct TIdleToolkit {
  std::vector<rtl::TThreadPtr<TIdleWorker>> Workers;
  TElegantThreadPeer Data;
  TIdleToolkit() {
    for (int I = 0; I < 5; ++I) Workers.push_back(rtl::MakeThread<TIdleWorker>());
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
