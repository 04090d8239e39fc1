// One line per figure that scripts/bench gathers into its table:
//   == <figure> | <ours> | <baseline> | <ratio> | <target> | <met|missed|->
// Every benchmark prints its figures this way next to its own detail, so the
// target is always read beside the figure it judges.
#pragma once

#include <cstdio>
#include <string>

namespace zefo::bench {

// ours and baseline in `unit`; a negative baseline means none (no ratio).
// `met` is the benchmark's own verdict against `target`; a target of "-"
// marks a figure shown for information (no verdict).
// `ratio`, when given, replaces ours / baseline (a paired figure, for example
// the median of per-round ratios).
inline void report(const std::string& figure, double ours, double baseline, const char* unit,
                   const std::string& target, bool met, double ratio = -1) {
  char ours_text[64], base_text[64], ratio_text[32];
  std::snprintf(ours_text, sizeof ours_text, "%.3g %s", ours, unit);
  if (baseline >= 0) {
    std::snprintf(base_text, sizeof base_text, "%.3g %s", baseline, unit);
    if (ratio >= 0) std::snprintf(ratio_text, sizeof ratio_text, "%.2fx", ratio);
    else if (baseline > 0) std::snprintf(ratio_text, sizeof ratio_text, "%.2fx", ours / baseline);
    else std::snprintf(ratio_text, sizeof ratio_text, "-");
  } else {
    std::snprintf(base_text, sizeof base_text, "-");
    std::snprintf(ratio_text, sizeof ratio_text, "-");
  }
  std::printf("== %s | %s | %s | %s | %s | %s\n", figure.c_str(), ours_text, base_text, ratio_text,
              target.c_str(), target == "-" ? "-" : met ? "met" : "missed");
  std::fflush(stdout);
}

}  // namespace zefo::bench
