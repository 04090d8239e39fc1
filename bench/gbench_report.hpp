// A main for the Google Benchmark programs that judge their figures: runs
// every benchmark `repetitions` times with the repetitions of all of them
// interleaved in random order (so ours and its baseline see the same machine
// load), keeps the median of each, and hands the medians to `judge`, which
// prints one report() line per figure (see report.hpp). Flags given on the
// command line take precedence over these defaults.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "report.hpp"

namespace zefo::bench {

class Medians {
 public:
  // Real time per iteration in nanoseconds; 0 when the benchmark did not run.
  double ns(const std::string& name) const {
    auto it = runs_.find(name);
    if (it == runs_.end()) return 0;
    return it->second.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(it->second.time_unit) * 1e9;
  }
  double counter(const std::string& name, const std::string& key) const {
    auto it = runs_.find(name);
    if (it == runs_.end()) return 0;
    auto c = it->second.counters.find(key);
    return c == it->second.counters.end() ? 0 : static_cast<double>(c->second);
  }
  void add(const benchmark::BenchmarkReporter::Run& run) {
    if (run.error_occurred) return;
    if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate && run.aggregate_name == "median")
      runs_[run.run_name.str()] = run;
    // A single repetition reports no aggregates: its own run is the median.
    if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration && run.repetitions <= 1)
      runs_[run.run_name.str()] = run;
  }

 private:
  std::map<std::string, benchmark::BenchmarkReporter::Run> runs_;
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(Medians& out) : benchmark::ConsoleReporter(OO_Tabular), out_(out) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) out_.add(r);
  }

 private:
  Medians& out_;
};

inline int run_judged(int argc, char** argv, int repetitions, const std::function<void(const Medians&)>& judge) {
  std::vector<std::string> defaults = {
      "--benchmark_repetitions=" + std::to_string(repetitions),
      "--benchmark_enable_random_interleaving=true",
      "--benchmark_report_aggregates_only=true",
  };
  std::vector<char*> args{argv[0]};
  for (auto& d : defaults) args.push_back(d.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);  // later flags win
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  Medians medians;
  CollectingReporter reporter(medians);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  judge(medians);
  return 0;
}

}  // namespace zefo::bench
