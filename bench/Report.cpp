#include "Report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace bench {

namespace {

// "RoundTrip/senders:1/asio" -> {"RoundTrip/senders:1", "asio"}
std::pair<std::string, std::string> Split(const std::string& AName) {
  const std::size_t Slash = AName.rfind('/');
  if (Slash == std::string::npos) return {AName, ""};
  return {AName.substr(0, Slash), AName.substr(Slash + 1)};
}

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

constexpr const char* kToolkit = "toolkit";

}  // namespace

TRatioReporter::TRatioReporter(std::vector<std::string> ANames)
    : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {
  for (const std::string& Name : ANames) {
    auto [Group, Impl] = Split(Name);
    if (std::find(FGroups.begin(), FGroups.end(), Group) == FGroups.end()) FGroups.push_back(Group);
    FImpls[Group].push_back(Impl);
  }
}

void TRatioReporter::ReportRuns(const std::vector<Run>& ARuns) {
  for (const Run& R : ARuns) {
    if (R.run_type != Run::RT_Iteration || R.error_occurred) continue;
    const std::string Name = R.run_name.function_name;
    for (const auto& [Key, Value] : R.counters) FSamples[Name][Key].push_back(Value.value);
  }
  ConsoleReporter::ReportRuns(ARuns);
}

void TRatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  for (auto& [Name, Counters] : FSamples) {
    for (auto& [Key, Values] : Counters) {
      std::sort(Values.begin(), Values.end());
      const std::size_t Mid = Values.size() / 2;
      FFigures[Name].Counters[Key] = Values.size() % 2 ? Values[Mid] : (Values[Mid - 1] + Values[Mid]) / 2;
    }
  }
  PrintRatios();
  PrintGoals();
  std::fflush(stdout);
}

const TRatioReporter::TFigures* TRatioReporter::Find(const std::string& AGroup, const std::string& AImpl) const {
  const auto It = FFigures.find(AGroup + "/" + AImpl);
  return It == FFigures.end() ? nullptr : &It->second;
}

double TRatioReporter::Counter(const std::string& AGroup, const std::string& AImpl, const std::string& AName) const {
  const TFigures* Figures = Find(AGroup, AImpl);
  if (!Figures) return NAN;
  const auto It = Figures->Counters.find(AName);
  return It == Figures->Counters.end() ? NAN : It->second;
}

void TRatioReporter::PrintRatios() {
  std::printf(
      "\nTime per request (the median over the repetitions), and the toolkit's time as a share of each other's "
      "(below 1: the toolkit is faster)\n");
  for (const std::string& Group : FGroups) {
    const std::vector<std::string>& Impls = FImpls[Group];
    if (std::none_of(Impls.begin(), Impls.end(), [&](const std::string& AImpl) { return Find(Group, AImpl); }))
      continue;  // filtered out
    std::printf("%s\n", Group.c_str());
    const double Own = Counter(Group, kToolkit, "ns_per_req");
    for (const std::string& Impl : Impls) {
      const TFigures* Figures = Find(Group, Impl);
      if (!Figures) continue;
      if (Figures->Counters.count("ns_per_req")) {
        const double Ns = Figures->Counters.at("ns_per_req");
        std::printf("  %-11s %12s", Impl.c_str(), Time(Ns).c_str());
        if (Impl != kToolkit && !std::isnan(Own) && Ns > 0) std::printf("   toolkit/%s = %.2f", Impl.c_str(), Own / Ns);
        if (Figures->Counters.count("send_ns_per_req"))
          std::printf("   (sending: %s)", Time(Figures->Counters.at("send_ns_per_req")).c_str());
      } else if (Figures->Counters.count("cpu_ms")) {
        std::printf("  %-11s %3.0f threads  cpu %.3f ms  wake-ups %.0f", Impl.c_str(), Figures->Counters.at("threads"),
                    Figures->Counters.at("cpu_ms"), Figures->Counters.at("wakeups"));
      } else if (Figures->Counters.count("allocs_per_req")) {
        std::printf("  %-11s %6.2f allocations  %8.1f bytes per request", Impl.c_str(),
                    Figures->Counters.at("allocs_per_req"), Figures->Counters.at("bytes_per_req"));
      } else {
        std::printf("  %-11s", Impl.c_str());
      }
      std::printf("\n");
    }
  }
}

void TRatioReporter::PrintGoals() {
  std::printf("\nGoals (informational, never asserted)\n");
  auto Show = [](const char* AWhat, double AValue, const char* AUnit, bool AMet) {
    if (std::isnan(AValue))
      std::printf("  %-58s not run\n", AWhat);
    else
      std::printf("  %-58s %8.2f%s  %s\n", AWhat, AValue, AUnit, AMet ? "met" : "MISSED");
  };
  auto Share = [&](const char* AWhat, const std::string& AGroup, const std::string& APeer, double AMax) {
    const double Value = Counter(AGroup, kToolkit, "ns_per_req") / Counter(AGroup, APeer, "ns_per_req");
    Show(AWhat, Value, "", Value <= AMax);
  };
  auto Speed = [&](const char* AWhat, const std::string& AGroup, const std::string& APeer, double AMin) {
    const double Value = Counter(AGroup, APeer, "ns_per_req") / Counter(AGroup, kToolkit, "ns_per_req");
    Show(AWhat, Value, "x", Value >= AMin);
  };
  Share("round trip, 1 sender: toolkit/asio <= 0.7", "RoundTrip/senders:1", "asio", 0.7);
  Share("round trip, 1 sender: toolkit/condvar <= 0.5", "RoundTrip/senders:1", "condvar", 0.5);
  Share("round trip, 1 sender: toolkit/pingpong <= 2", "RoundTrip/senders:1", "pingpong", 2.0);
  const double CallShare = Counter("RoundTrip/senders:1", "toolkit-call", "ns_per_req") /
                           Counter("RoundTrip/senders:1", kToolkit, "ns_per_req");
  Show("round trip, 1 sender: Call/Synchronize <= 1.1", CallShare, "", CallShare <= 1.1);
  Speed("throughput, 1 sender: toolkit >= 3x condvar", "Throughput/senders:1", "condvar", 3.0);
  Speed("throughput, 1 sender: toolkit >= 1.5x asio", "Throughput/senders:1", "asio", 1.5);
  Speed("throughput, 4 senders: toolkit >= 2x condvar", "Throughput/senders:4", "condvar", 2.0);

  std::vector<std::pair<long, std::string>> Backlogs;
  for (const std::string& Group : FGroups) {
    if (Group.rfind("Backlog/B:", 0) == 0) Backlogs.emplace_back(std::stol(Group.substr(10)), Group);
  }
  std::sort(Backlogs.begin(), Backlogs.end());
  double Flat = NAN;
  if (Backlogs.size() >= 2) {
    Flat = Counter(Backlogs.back().second, kToolkit, "ns_per_req") /
           Counter(Backlogs.front().second, kToolkit, "ns_per_req");
  }
  Show("backlog: toolkit per request, largest/smallest B <= 1.25", Flat, "x", Flat <= 1.25);
  const double Cpu = Counter("Idle", kToolkit, "cpu_ms");
  Show("idle: toolkit CPU over the span < 1 ms", Cpu, " ms", Cpu < 1.0);
  const double Wakeups = Counter("Idle", kToolkit, "wakeups");
  Show("idle: toolkit wake-ups over the span == 0", Wakeups, "", Wakeups == 0);
}

}  // namespace bench
