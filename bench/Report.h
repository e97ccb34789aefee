// The console report, followed by the ratios of the toolkit to each peer and
// the speed goals, worked out from the runs of this one program run.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // ANames: every benchmark, in the order the ratios are to be shown in.
  // Colours only on a terminal.
  explicit TRatioReporter(std::vector<std::string> ANames);
  void ReportRuns(const std::vector<Run>& ARuns) override;
  void Finalize() override;

 private:
  // Counters of each benchmark by name ("RoundTrip/senders:1/asio"), the
  // median over its repetitions (Report: Finalize fills it from FSamples).
  struct TFigures {
    std::map<std::string, double> Counters;
  };
  std::map<std::string, std::map<std::string, std::vector<double>>> FSamples;
  void PrintRatios();
  void PrintGoals();
  [[nodiscard]] const TFigures* Find(const std::string& AGroup, const std::string& AImpl) const;
  [[nodiscard]] double Counter(const std::string& AGroup, const std::string& AImpl, const std::string& AName) const;

  std::map<std::string, TFigures> FFigures;
  std::vector<std::string> FGroups;  // in the order of the names given
  std::map<std::string, std::vector<std::string>> FImpls;
};

}  // namespace bench
