// threadtoolkit_bench: every case for the toolkit and for each peer, in one
// run. Takes Google Benchmark's flags, and --tiny for a run of seconds whose
// figures mean nothing (CI uses it so the program never rots).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Cases.h"
#include "Harness.h"
#include "Peers.h"
#include "Report.h"
#include "toolkit/uSimpleThread.h"

namespace bench {
namespace {

// Every benchmark's name, in the order registered: the report's order.
std::vector<std::string> gNames;

// Every registration goes through here, so gNames holds the full list that main hands to the
// reporter. With manual time the library counts only the time a case sets itself, not the loop's
// wall time. The returned pointer lets the caller chain further settings, such as Iterations.
template <typename F>
benchmark::internal::Benchmark* Add(const std::string& AName, F&& ACase) {
  gNames.push_back(AName);
  return benchmark::RegisterBenchmark(AName.c_str(), std::forward<F>(ACase))
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
}

// Registers one case for a list of implementations, in the order given.
template <typename... TPeers>
struct TFor {
  // The fold over the comma calls ARegister once per type, left to right, with the group, a slash
  // and the type's kName as the name. The null pointer only carries the type: callers recover it
  // with remove_pointer_t and never dereference it.
  template <typename F>
  static void Each(const std::string& AGroup, F&& ARegister) {
    (ARegister(AGroup + "/" + TPeers::kName, static_cast<TPeers*>(nullptr)), ...);
  }
};

using TAllPeers =
    TFor<TElegantThreadPeer, TAsioPeer, TQtPeer, TCondVarPeer, TCondVarBatchPeer, TMoodyCamelPeer, TMoodyCamelBulkPeer>;
using TWakeUpPeers =
    TFor<TSimpleThreadPeer, TAsioPeer, TQtPeer, TCondVarPeer, TCondVarBatchPeer, TMoodyCamelPeer, TMoodyCamelBulkPeer>;
using TIdlePeerList = TFor<TAsioPeer, TQtPeer, TCondVarPeer, TCondVarBatchPeer, TMoodyCamelPeer, TMoodyCamelBulkPeer>;
using TRoundTripFloors = TFor<TPingPongFloor, TSpinPingPongFloor>;
// The data thread with an observer, and with a stall report, set.
using TElegantWatchedPeers = TFor<TElegantObservedPeer, TElegantStallWatchPeer>;

// Reads the scale while registering, so UseTinyScale must be called before it. The cases run
// later, after this function has returned; that is why the inner lambdas copy Senders, B and Kind
// instead of referring to the locals here.
void RegisterAll() {
  const TScale& S = Scale();

  for (int Senders : {1, 4}) {
    auto One = [Senders](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      Add(AName, [Senders](benchmark::State& AState) { RoundTrip<TPeer>(AState, Senders); });
    };
    const std::string Group = "RoundTrip/senders:" + std::to_string(Senders);
    TAllPeers::Each(Group, One);
    TFor<TElegantCallPeer, TElegantTimedPeer, TElegantAwaitPeer>::Each(Group, One);
    TElegantWatchedPeers::Each(Group, One);
    if (Senders == 1) TRoundTripFloors::Each(Group, One);
  }
  Add("RoundTrip/nested/toolkit", [](benchmark::State& AState) { NestedRoundTrip(AState); });

  {
    auto One = [](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      Add(AName, [](benchmark::State& AState) { RoundTripWithIdleSenders<TPeer>(AState, 256); });
    };
    TAllPeers::Each("RoundTripIdleSenders/idle:256", One);
  }

  {
    auto One = [](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      // The count is fixed at one, so the library does not search for one by rerunning the case
      // with more iterations.
      Add(AName, [](benchmark::State& AState) { IsolatedRequest<TPeer>(AState); })->Iterations(1);
    };
    TAllPeers::Each("IsolatedRequest", One);
    TRoundTripFloors::Each("IsolatedRequest", One);
  }

  for (int Senders : {1, 4}) {
    auto One = [Senders](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      Add(AName, [Senders](benchmark::State& AState) { Throughput<TPeer>(AState, Senders); });
    };
    const std::string Group = "Throughput/senders:" + std::to_string(Senders);
    TAllPeers::Each(Group, One);
    TElegantWatchedPeers::Each(Group, One);
    if (Senders == 1) TFor<TInlineFloor>::Each(Group, One);
  }

  for (int Senders : {1, 2, 4, 8, 14, 28, 56}) {
    auto One = [Senders](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      Add(AName, [Senders](benchmark::State& AState) { Flood<TPeer>(AState, Senders); });
    };
    TAllPeers::Each("Flood/senders:" + std::to_string(Senders), One);
  }
  {
    // For a run on two CPUs (taskset -c 0,1): 16 senders flooding, every
    // send timed.
    auto One = [](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      Add(AName, [](benchmark::State& AState) { Flood<TPeer>(AState, 16, true); });
    };
    TAllPeers::Each("FloodTimed/senders:16", One);
  }

  for (int B : S.Backlogs) {
    auto One = [B, &S](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      // Takes the larger of two counts: enough iterations for B times the count to come near
      // BacklogRequests, but at least BacklogIterations. If those were 1000 and 3, a B of 100
      // would give 10 iterations and a B of 1000 would give 3, not 1.
      Add(AName, [B](benchmark::State& AState) {
        Backlog<TPeer>(AState, B);
      })->Iterations(std::max(S.BacklogIterations, S.BacklogRequests / B));
    };
    const std::string Group = "Backlog/B:" + std::to_string(B);
    TAllPeers::Each(Group, One);
    TElegantWatchedPeers::Each(Group, One);
    TFor<TInlineFloor>::Each(Group, One);
  }

  {
    auto One = [&S](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      Add(AName, [](benchmark::State& AState) { WakeUp<TPeer>(AState); })->Iterations(S.WakeUps);
    };
    TWakeUpPeers::Each("WakeUp", One);
  }

  {
    auto One = [](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      Add(AName, [](benchmark::State& AState) {
        // Idle gets a factory rather than a finished object, so nothing is constructed before the
        // case runs.
        Idle(AState, [] { return std::make_unique<TIdlePeers<TPeer>>(); });
      })->Iterations(1);
    };
    // The toolkit has its own idle type, so it is registered by hand, and first, which puts it
    // ahead of the peers in the report's order.
    Add("Idle/toolkit", [](benchmark::State& AState) {
      Idle(AState, [] { return std::make_unique<TIdleToolkit>(); });
    })->Iterations(1);
    TIdlePeerList::Each("Idle", One);
  }

  for (TSendKind Kind : {TSendKind::skPost, TSendKind::skSend}) {
    auto One = [Kind](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      Add(AName, [Kind](benchmark::State& AState) { Memory<TPeer>(AState, Kind); })->Iterations(1);
    };
    TAllPeers::Each(Kind == TSendKind::skPost ? "Memory/Queue" : "Memory/Synchronize", One);
    // These variants join only the skSend group; Memory/Queue holds TAllPeers alone.
    if (Kind == TSendKind::skSend)
      TFor<TElegantCallPeer, TElegantTimedPeer, TElegantAwaitPeer, TElegantStallWatchPeer>::Each("Memory/Synchronize",
                                                                                                 One);
  }

  {
    auto One = [](const std::string& AName, auto* AType) {
      using TPeer = std::remove_pointer_t<decltype(AType)>;
      Add(AName, [](benchmark::State& AState) { MemoryAfterBurst<TPeer>(AState); })->Iterations(1);
    };
    TAllPeers::Each("MemoryAfterBurst", One);
  }
}

// The child process of the memory-after-a-burst case: one burst for the
// implementation named, its figures on stdout.
int RunBurstChild(const TBurstChild& AChild) {
  // Each has no early exit, so Found makes the calls after a match return at once, and at most one
  // burst runs.
  bool Found = false;
  TAllPeers::Each("", [&](const std::string&, auto* AType) {
    using TPeer = std::remove_pointer_t<decltype(AType)>;
    if (Found || AChild.Name != TPeer::kName) return;
    Found = true;
    PrintBurstFigures(Burst<TPeer>(AChild.Requests, AChild.Settle));
  });
  if (!Found) std::fprintf(stderr, "no implementation named %s\n", AChild.Name.c_str());
  return Found ? 0 : 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  bench::TBurstChild BurstChild;
  // The child mode is checked first and needs exactly one argument; it returns before any
  // benchmark is registered, so no report mixes with the figures on stdout.
  if (argc == 2 && bench::ParseBurstChild(argv[1], BurstChild)) {
    QCoreApplication Application(argc, argv);  // the Qt peer's threads need it
    return bench::RunBurstChild(BurstChild);
  }
  std::vector<char*> Args;
  for (int I = 0; I < argc; ++I) {
    // The flag is taken out here because the library would reject it as unrecognized; it may stand
    // anywhere among the arguments.
    if (std::strcmp(argv[I], "--tiny") == 0)
      bench::UseTinyScale();
    else
      Args.push_back(argv[I]);
  }
  // Counted before the null is added, so the terminator is left out: for "bench --tiny --x", Args
  // ends up with two strings and a null, and Count is 2.
  int Count = static_cast<int>(Args.size());
  Args.push_back(nullptr);
  // The application keeps referring to Count and the array, so both must outlive it and Args must
  // not grow from here on.
  QCoreApplication Application(Count, Args.data());  // the Qt peer's threads need it

  // Removes the flags it knows from Args and lowers Count; anything left besides the program name
  // ends the run with 1.
  benchmark::Initialize(&Count, Args.data());
  if (benchmark::ReportUnrecognizedArguments(Count, Args.data())) return 1;
  // Must come before the reporter, which is given gNames, and before the run, which executes what
  // has been registered.
  bench::RegisterAll();
  bench::TRatioReporter Reporter(bench::gNames);
  benchmark::RunSpecifiedBenchmarks(&Reporter);
  benchmark::Shutdown();
  return 0;
}
