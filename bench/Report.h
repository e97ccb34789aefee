// The console report, followed by the ratios of the toolkit to each peer,
// with their spread over the repetitions, and the speed goals, worked out
// from the runs of this one program run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace bench {

// A summary of some samples: the median and a spread around it, the 25th to
// the 75th percentile (linear between neighbours) from kQuartilesFrom
// samples on, the least to the greatest below that.
struct TSpread {
  static constexpr std::size_t kQuartilesFrom = 5;
  double Median = 0;
  double Low = 0;
  double High = 0;
  std::size_t Count = 0;
};
TSpread SpreadOf(std::vector<double> ASamples);

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  // ANames: every benchmark, in the order the ratios are to be shown in.
  // Colours only on a terminal.
  explicit TRatioReporter(std::vector<std::string> ANames);
  // The machine, as the library prints it, but for its warning that it was
  // built as DEBUG (Debian's libbenchmark is built without NDEBUG), which
  // is replaced by a line saying what that does and does not touch.
  bool ReportContext(const Context& AContext) override;
  void ReportRuns(const std::vector<Run>& ARuns) override;
  void Finalize() override;

 private:
  // Each counter of each benchmark ("RoundTrip/senders:1/asio") by the
  // index of the repetition that reported it.
  using TSamples = std::map<std::string, std::map<std::int64_t, double>>;

  void PrintRatios();
  void PrintGoals();
  [[nodiscard]] const TSamples* Find(const std::string& AGroup, const std::string& AImpl) const;
  // The median of one counter over the repetitions; NaN when not run.
  [[nodiscard]] double Counter(const std::string& AGroup, const std::string& AImpl, const std::string& AName) const;
  // AOwn's ns_per_req (the toolkit's by default) divided by AImpl's,
  // repetition by repetition (a repetition of one is paired with the same
  // repetition of the other, which ran in the same round), summarised;
  // Count 0 when not run.
  [[nodiscard]] TSpread Ratio(const std::string& AGroup, const std::string& AImpl,
                              const std::string& AOwn = "toolkit") const;

  std::map<std::string, TSamples> FSamples;
  std::size_t FRepetitions = 0;
  std::vector<std::string> FGroups;  // in the order of the names given
  std::map<std::string, std::vector<std::string>> FImpls;
};

}  // namespace bench
