/*
 * Keeps the counters of the benchmark runs as they come in and, after the library's own table,
 * prints how the toolkit compares with its peers and which goals it meets. The constructor fixes
 * the order of groups and rows from the registered names, ReportRuns files counter values by name,
 * counter and repetition, and Finalize prints from that store, so it must come after the last run.
 * Find, Counter and Ratio are the way the printing reaches the samples. A case that did not run
 * shows up there as a null pointer, a NaN or a spread with Count 0, and is skipped or printed as
 * not run.
 */
#include "Report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

namespace bench {

namespace {

// "RoundTrip/senders:1/asio" -> {"RoundTrip/senders:1", "asio"}
std::pair<std::string, std::string> Split(const std::string& AName) {
  // The last slash divides, since a group may hold slashes of its own. A name without one is all
  // group.
  const std::size_t Slash = AName.rfind('/');
  if (Slash == std::string::npos) return {AName, ""};
  return {AName.substr(0, Slash), AName.substr(Slash + 1)};
}

// Picks the unit by size: 61000 gives "61.00 us", 999 gives "999.0 ns". A NaN fails both
// comparisons and prints as nanoseconds.
std::string Time(double ANs) {
  char Text[32];
  if (ANs >= 1e6)
    std::snprintf(Text, sizeof Text, "%.2f ms", ANs / 1e6);
  else if (ANs >= 1e3)
    std::snprintf(Text, sizeof Text, "%.2f us", ANs / 1e3);
  else
    std::snprintf(Text, sizeof Text, "%.1f ns", ANs);
  return Text;
}

// "0.52 (0.48-0.60)"
std::string Text(const TSpread& ASpread) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%.2f (%.2f-%.2f)", ASpread.Median, ASpread.Low, ASpread.High);
  return Text;
}

// The value at fraction AAt (0 to 1) of sorted samples, linear between
// neighbours.
double Percentile(const std::vector<double>& ASorted, double AAt) {
  // ASorted must not be empty, or size() - 1 wraps round. With 4 samples and AAt 0.5 the index is
  // 1.5, halfway between the second and third sample; with 5 samples and 0.25 it is exactly 1, the
  // second.
  const double Index = AAt * double(ASorted.size() - 1);
  const std::size_t Below = static_cast<std::size_t>(Index);
  // A single sample, or AAt of 1, lands on the last element, which has no neighbour above to
  // interpolate with.
  if (Below + 1 >= ASorted.size()) return ASorted.back();
  return ASorted[Below] + (Index - double(Below)) * (ASorted[Below + 1] - ASorted[Below]);
}

constexpr const char* kToolkit = "toolkit";

}  // namespace

// Takes the samples by value because it sorts them. Empty input returns with Count 0, which
// callers test before they trust the other fields.
TSpread SpreadOf(std::vector<double> ASamples) {
  TSpread Result;
  Result.Count = ASamples.size();
  if (ASamples.empty()) return Result;
  std::sort(ASamples.begin(), ASamples.end());
  Result.Median = Percentile(ASamples, 0.5);
  // With too few samples for quartiles to mean much, the bounds are the least and the greatest
  // sample.
  const bool Quartiles = ASamples.size() >= TSpread::kQuartilesFrom;
  Result.Low = Quartiles ? Percentile(ASamples, 0.25) : ASamples.front();
  Result.High = Quartiles ? Percentile(ASamples, 0.75) : ASamples.back();
  return Result;
}

TRatioReporter::TRatioReporter(std::vector<std::string> ANames)
    : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {
  // Groups keep the order of their first appearance, and implementations the order of their names.
  // A name given twice would get two rows.
  for (const std::string& Name : ANames) {
    auto [Group, Impl] = Split(Name);
    if (std::find(FGroups.begin(), FGroups.end(), Group) == FGroups.end()) FGroups.push_back(Group);
    FImpls[Group].push_back(Impl);
  }
}

bool TRatioReporter::ReportContext(const Context& AContext) {
  std::ostream& Errors = GetErrorStream();
  std::ostringstream Basic;
  // The base class writes its context to the error stream, so that stream is pointed at a buffer
  // for the call and the text can be filtered. It must be set back before Basic goes out of scope,
  // or the reporter would keep a dangling pointer.
  SetErrorStream(&Basic);
  const bool Go = ConsoleReporter::ReportContext(AContext);
  SetErrorStream(&Errors);
  std::istringstream Lines(Basic.str());
  for (std::string Line; std::getline(Lines, Line);) {
    // Matches the library's own wording; if that changes, its warning simply passes through like
    // the other lines.
    if (Line.find("Library was built as DEBUG") != std::string::npos) {
      Errors << "The benchmark library was built without NDEBUG (its own checks on); the code measured and the cases'\n"
                "loops are built optimised, and every case times itself (manual time): the figures are not affected.\n";
      continue;
    }
    Errors << Line << '\n';
  }
  return Go;
}

void TRatioReporter::ReportRuns(const std::vector<Run>& ARuns) {
  for (const Run& R : ARuns) {
    // Aggregates such as mean and median are left out, as the medians here are taken from the
    // single repetitions; a failed run has no usable counters.
    if (R.run_type != Run::RT_Iteration || R.error_occurred) continue;
    // The bare function name, without the suffixes the library appends for its settings, so that
    // it equals the group and implementation joined by a slash in Find.
    const std::string Name = R.run_name.function_name;
    // A negative index, the library's mark for no repetition, is filed as repetition 0.
    const std::int64_t Repetition = std::max<std::int64_t>(R.repetition_index, 0);
    FRepetitions = std::max<std::size_t>(FRepetitions, static_cast<std::size_t>(Repetition) + 1);
    for (const auto& [Key, Value] : R.counters) FSamples[Name][Key][Repetition] = Value.value;
  }
  ConsoleReporter::ReportRuns(ARuns);
}

void TRatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  PrintRatios();
  PrintGoals();
  // The printf output may still sit in the C library's buffer.
  std::fflush(stdout);
}

// The pointer leads into FSamples and is null if the case never delivered a sample.
const TRatioReporter::TSamples* TRatioReporter::Find(const std::string& AGroup, const std::string& AImpl) const {
  const auto It = FSamples.find(AGroup + "/" + AImpl);
  return It == FSamples.end() ? nullptr : &It->second;
}

double TRatioReporter::Counter(const std::string& AGroup, const std::string& AImpl, const std::string& AName) const {
  const TSamples* Samples = Find(AGroup, AImpl);
  // NaN stands for a missing case or counter. It carries through later arithmetic and fails the
  // comparisons with a limit, so callers need only one isnan test.
  if (!Samples) return NAN;
  const auto It = Samples->find(AName);
  if (It == Samples->end()) return NAN;
  std::vector<double> Values;
  for (const auto& [Repetition, Value] : It->second) Values.push_back(Value);
  return SpreadOf(Values).Median;
}

TSpread TRatioReporter::Ratio(const std::string& AGroup, const std::string& AImpl, const std::string& AOwn) const {
  const TSamples* Own = Find(AGroup, AOwn);
  const TSamples* Other = Find(AGroup, AImpl);
  // All four checks come before the calls of at(), which would throw on a missing counter.
  if (!Own || !Other || !Own->count("ns_per_req") || !Other->count("ns_per_req")) return {};
  const auto& Theirs = Other->at("ns_per_req");
  std::vector<double> Ratios;
  // Divides within one repetition, so that a drift of the machine between repetitions cancels out.
  // Own times 2 and 4 against 4 and 16 give 0.5 and 0.25, median 0.375, where the ratio of the
  // medians would be 0.3. Repetitions the other side lacks, or timed at zero, are dropped.
  for (const auto& [Repetition, Ns] : Own->at("ns_per_req")) {
    const auto It = Theirs.find(Repetition);
    if (It != Theirs.end() && It->second > 0) Ratios.push_back(Ns / It->second);
  }
  return SpreadOf(Ratios);
}

void TRatioReporter::PrintRatios() {
  std::printf(
      "\nTime per request, the median over %zu repetitions; toolkit/peer: the median of the ratios of one "
      "repetition each (below 1: the toolkit is faster), in brackets their %s\n",
      FRepetitions, FRepetitions >= TSpread::kQuartilesFrom ? "25th to 75th percentile" : "least to greatest");
  for (const std::string& Group : FGroups) {
    const std::vector<std::string>& Impls = FImpls[Group];
    if (std::none_of(Impls.begin(), Impls.end(), [&](const std::string& AImpl) { return Find(Group, AImpl); }))
      continue;  // filtered out
    std::printf("%s\n", Group.c_str());
    for (const std::string& Impl : Impls) {
      const TSamples* Samples = Find(Group, Impl);
      if (!Samples) continue;
      auto Get = [&](const char* AName) { return Counter(Group, Impl, AName); };
      auto Has = [&](const char* AName) { return Samples->count(AName) != 0; };
      std::printf("  %-16s", Impl.c_str());
      // The first counter found decides the kind of row, so a case with ns_per_req is printed as a
      // timing whatever else it counts.
      if (Has("ns_per_req")) {
        std::printf(" %10s", Time(Get("ns_per_req")).c_str());
        const TSpread Share = Ratio(Group, Impl);
        // Only the plain toolkit row goes without a ratio; variants such as toolkit-call are
        // compared with it like any peer.
        if (Impl != kToolkit && Share.Count) std::printf("   toolkit/%s = %s", Impl.c_str(), Text(Share).c_str());
        if (Has("cpu_ns_per_req")) std::printf("   cpu: %s", Time(Get("cpu_ns_per_req")).c_str());
        if (Has("thread_cpu_ns_per_req")) std::printf(" (its thread %s)", Time(Get("thread_cpu_ns_per_req")).c_str());
        if (Has("send_ns_per_req")) std::printf("   (sending: %s)", Time(Get("send_ns_per_req")).c_str());
      } else if (Has("cpu_ms")) {
        std::printf(" %3.0f threads  cpu %.3f ms  wake-ups %.0f", Get("threads"), Get("cpu_ms"), Get("wakeups"));
      } else if (Has("allocs_per_req")) {
        std::printf(" %6.2f allocations  %8.1f bytes per request", Get("allocs_per_req"), Get("bytes_per_req"));
      } else if (Has("held_mb")) {
        std::printf(" held %8.2f MB (at the full backlog %8.2f)   resident %8.2f MB (%8.2f)", Get("held_mb"),
                    Get("peak_mb"), Get("rss_mb"), Get("rss_peak_mb"));
      }
      std::printf("\n");
    }
  }
}

void TRatioReporter::PrintGoals() {
  std::printf("\nGoals (informational, never asserted; a ratio's median decides)\n");
  auto Show = [](const std::string& AWhat, bool ARun, const std::string& AValue, bool AMet) {
    if (!ARun)
      std::printf("  %-56s not run\n", AWhat.c_str());
    else
      std::printf("  %-56s %-22s %s\n", AWhat.c_str(), AValue.c_str(), AMet ? "met" : "MISSED");
  };
  auto Share = [&](const std::string& AWhat, const std::string& AGroup, const std::string& APeer, double AMax) {
    const TSpread Value = Ratio(AGroup, APeer);
    char What[96];
    std::snprintf(What, sizeof What, "%s: toolkit/%s <= %g", AWhat.c_str(), APeer.c_str(), AMax);
    Show(What, Value.Count != 0, Text(Value), Value.Median <= AMax);
  };
  struct TGoal {
    const char* Peer;
    double Max;
  };
  auto Row = [&](const char* AWhat, const std::string& AGroup, std::initializer_list<TGoal> AGoals) {
    for (const TGoal& Goal : AGoals) Share(AWhat, AGroup, Goal.Peer, Goal.Max);
  };
  std::vector<std::pair<long, std::string>> Backlogs;
  for (const std::string& Group : FGroups) {
    // The prefix is 10 characters long and must be followed by a number, or stol throws.
    if (Group.rfind("Backlog/B:", 0) == 0) Backlogs.emplace_back(std::stol(Group.substr(10)), Group);
  }
  // Sorts by number, since as text 100000 would come before 20000. Front is then the smallest
  // backlog and back the largest.
  std::sort(Backlogs.begin(), Backlogs.end());
  // The goals name a backlog of 1,000,000; a tiny run has smaller ones.
  const std::string Backlog = Backlogs.empty() ? "Backlog/B:1000000" : Backlogs.back().second;
  // Without any backlog group the fallback name finds no samples, and its goals print as not run.
  const std::string BacklogWhat =
      "backlog of " + (Backlogs.empty() ? "1000000" : std::to_string(Backlogs.back().first));
  // The same ratios are held to two limits, the strict one here and a looser one under "at least":
  // 0.3 against condvar with 1 sender misses 0.15 but meets 0.5.
  std::printf(" to reach\n");
  Row("throughput, 1 sender", "Throughput/senders:1",
      {{"condvar", 0.15}, {"condvar-batch", 0.2}, {"asio", 0.05}, {"moodycamel-bulk", 1.0}});
  Row("throughput, 4 senders", "Throughput/senders:4",
      {{"condvar", 0.6}, {"condvar-batch", 0.5}, {"asio", 0.4}, {"moodycamel-bulk", 1.5}});
  Row(BacklogWhat.c_str(), Backlog,
      {{"condvar", 0.15}, {"condvar-batch", 1.5}, {"asio", 0.1}, {"moodycamel-bulk", 1.0}, {"inline", 1.5}});
  Row("round trip, 1 sender", "RoundTrip/senders:1", {{"pingpong-spin", 1.2}});
  std::printf(" at least\n");
  Row("throughput, 1 sender", "Throughput/senders:1", {{"condvar", 0.5}, {"asio", 1.0}});
  Row("throughput, 4 senders", "Throughput/senders:4", {{"condvar", 1.0}, {"asio", 1.0}});
  Row(BacklogWhat.c_str(), Backlog, {{"condvar", 0.5}, {"asio", 1.0}});
  Row("round trip, 1 sender", "RoundTrip/senders:1", {{"pingpong-spin", 2.0}});

  std::printf(" besides\n");
  // AFormat must take exactly one double. AMet is ignored when AValue is NaN.
  auto Value = [&](const char* AWhat, double AValue, const char* AFormat, bool AMet) {
    char Text[32];
    std::snprintf(Text, sizeof Text, AFormat, AValue);
    Show(AWhat, !std::isnan(AValue), Text, AMet);
  };
  double Flat = NAN;
  // One backlog size has nothing to be compared with, so Flat stays NaN. With 30 ns at the largest
  // and 25 ns at the smallest it is 1.20x and met.
  if (Backlogs.size() >= 2) {
    Flat = Counter(Backlogs.back().second, kToolkit, "ns_per_req") /
           Counter(Backlogs.front().second, kToolkit, "ns_per_req");
  }
  Value("backlog: toolkit per request, largest/smallest B <= 1.25", Flat, "%.2fx", Flat <= 1.25);
  const double Held = Counter("MemoryAfterBurst", kToolkit, "held_mb");
  Value("after a burst: toolkit holds <= 8 MB more", Held, "%.2f MB", Held <= 8.0);
  const double Cpu = Counter("Idle", kToolkit, "cpu_ms");
  Value("idle: toolkit CPU over the span < 1 ms", Cpu, "%.3f ms", Cpu < 1.0);
  const double Wakeups = Counter("Idle", kToolkit, "wakeups");
  Value("idle: toolkit wake-ups over the span == 0", Wakeups, "%.0f", Wakeups == 0);
  // Call waits like Synchronize and brings back a result: within a tenth of
  // its round trip.
  const TSpread SyncPerCall = Ratio("RoundTrip/senders:1", "toolkit-call");
  // Ratio gives Synchronize over Call, the reverse of the goal, hence the inversion: 0.8 becomes
  // 1.25, which misses 1.1.
  const double CallShare = SyncPerCall.Count != 0 ? 1.0 / SyncPerCall.Median : NAN;
  Value("round trip, 1 sender: Call/Synchronize <= 1.1", CallShare, "%.2f", CallShare <= 1.1);
  // A deadline makes the request withdrawable: the timed round trip beside
  // the plain one.
  const TSpread SyncPerTimed = Ratio("RoundTrip/senders:1", "toolkit-timed");
  const double TimedShare = SyncPerTimed.Count != 0 ? 1.0 / SyncPerTimed.Median : NAN;
  // No limit applies, so true is passed and the line reads as met whenever both cases ran.
  Value("round trip, 1 sender: timed/plain Synchronize (stated)", TimedShare, "%.2f", true);
  // A coroutine's co_await Async beside the Call that a blocked thread
  // makes: within a fifth of its round trip, and no allocation.
  for (const char* Senders : {"1", "4"}) {
    // Naming toolkit-await as the own side gives await over Call directly, with no inversion.
    const TSpread AwaitPerCall = Ratio(std::string("RoundTrip/senders:") + Senders, "toolkit-call", "toolkit-await");
    const std::string What = std::string("round trip, ") + Senders + " sender" + (Senders[0] == '1' ? "" : "s") +
                             ": co_await Async/Call <= 1.2";
    Show(What, AwaitPerCall.Count != 0, Text(AwaitPerCall), AwaitPerCall.Median <= 1.2);
  }
  const double AwaitAllocs = Counter("Memory/Synchronize", "toolkit-await", "allocs_per_req");
  Value("co_await Async: allocations per await == 0", AwaitAllocs, "%.3f", AwaitAllocs == 0);
  const double Isolated = Counter("IsolatedRequest", kToolkit, "cpu_ns_per_req");
  // Printed without Show, as there is no goal to judge; nothing appears if the case did not run.
  if (!std::isnan(Isolated))
    std::printf("  %-56s %s (stated, no goal)\n", "isolated request: toolkit CPU per request", Time(Isolated).c_str());
}

}  // namespace bench
