// A main for the Google Benchmark programs that judge their figures: runs
// every benchmark `repetitions` times, in rounds that each run every
// benchmark once in random order (so ours and its baseline see the same
// machine load), keeps the median of each and the time of every round, and
// hands them to `judge`, which prints one report() line per figure (see
// report.hpp), its ratio the median of the rounds' own ratios. Flags given on
// the command line take precedence over these defaults.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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
  // The median over the rounds of ours / baseline in each round (-1 when
  // either did not run): the two ran in the same round, under the same load.
  // With `counter`, that counter's values; else the real times.
  double ratio(const std::string& ours, const std::string& baseline, const std::string& counter = "") const {
    auto a = rounds_.find(ours), b = rounds_.find(baseline);
    if (a == rounds_.end() || b == rounds_.end()) return -1;
    auto value = [&](const benchmark::BenchmarkReporter::Run& run) {
      if (counter.empty()) return run.GetAdjustedRealTime();
      auto c = run.counters.find(counter);
      return c == run.counters.end() ? 0.0 : static_cast<double>(c->second);
    };
    std::vector<double> r;
    for (std::size_t i = 0; i < a->second.size() && i < b->second.size(); ++i)
      if (value(b->second[i]) > 0) r.push_back(value(a->second[i]) / value(b->second[i]));
    if (r.empty()) return -1;
    std::sort(r.begin(), r.end());
    return r[r.size() / 2];
  }
  void add(const benchmark::BenchmarkReporter::Run& run) {
    if (run.error_occurred) return;
    if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration)
      rounds_[run.run_name.str()].push_back(run);
    if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate && run.aggregate_name == "median")
      runs_[run.run_name.str()] = run;
    // A single repetition reports no aggregates: its own run is the median.
    if (run.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration && run.repetitions <= 1)
      runs_[run.run_name.str()] = run;
  }

 private:
  std::map<std::string, benchmark::BenchmarkReporter::Run> runs_;
  std::map<std::string, std::vector<benchmark::BenchmarkReporter::Run>> rounds_;  // each round's, in order
};

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(Medians& out) : benchmark::ConsoleReporter(OO_Tabular), out_(out) {}
  // Every round is collected; only the aggregates are shown.
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const auto& r : runs) {
      out_.add(r);
      if (r.run_type == Run::RT_Aggregate || r.repetitions <= 1) shown.push_back(r);
    }
    if (!shown.empty()) benchmark::ConsoleReporter::ReportRuns(shown);
  }

 private:
  Medians& out_;
};

inline int run_judged(int argc, char** argv, int repetitions, const std::function<void(const Medians&)>& judge) {
  std::vector<std::string> defaults = {
      "--benchmark_repetitions=" + std::to_string(repetitions),
      "--benchmark_enable_random_interleaving=true",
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
