// Figures of alternated pairs measured in one run: each pair holds one
// measurement of ours and one of the baseline taken back to back, so both
// halves saw the same machine load. The figure of each side is its median;
// the ratio is the median of the pairs' own ratios, not the ratio of the two
// medians (which would mix pairs taken under different loads).
//
// Example:
//   bench::Paired p;
//   for (...) p.add(ours_ms, bare_ms);
//   bench::report_paired("round trip", p, "ms", "<= 1.2x bare", p.ratio() <= 1.2);
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "report.hpp"

namespace zefo::bench {

// The fewest pairs a ratio may rest on.
inline constexpr std::size_t kMinPairs = 5;

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The value below which a share `p` (0..1) of the values lie.
inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

struct Paired {
    std::vector<double> ours, base;

    void add(double o, double b) {
        ours.push_back(o);
        base.push_back(b);
    }
    std::size_t size() const { return ours.size(); }
    double ours_median() const { return median(ours); }
    double base_median() const { return median(base); }
    // The median of ours / baseline over the pairs with a baseline above 0.
    double ratio() const {
        std::vector<double> r;
        for (std::size_t i = 0; i < ours.size(); ++i)
            if (base[i] > 0) r.push_back(ours[i] / base[i]);
        return median(r);
    }
    // Whether the ratio rests on enough pairs to be judged.
    bool enough() const { return size() >= kMinPairs; }
};

// One report line for a paired figure; the figure's name gets the number of
// pairs, and too few pairs never count as met.
inline void report_paired(const std::string& figure, const Paired& p, const char* unit, const std::string& target,
                          bool met) {
    report(figure + " (median of " + std::to_string(p.size()) + " pairs)", p.ours_median(), p.base_median(), unit,
           target, met && p.enough(), p.ratio());
}

}  // namespace zefo::bench
