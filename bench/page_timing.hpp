// Page-side timing helpers shared by the benchmarks that time calls from a
// real page: `batch(fn, size)` awaits `fn(i)` `size` times one after the
// other and gives the mean time per call in ms; `stats(xs)` gives the p50,
// p90 and mean of a list of such times.
//
// Example: std::string script = std::string(bench::kPageTimingJs) + kScript;
#pragma once

namespace zefo::bench {

inline constexpr const char* kPageTimingJs = R"(
async function batch(fn, size) {
  const start = performance.now();
  for (let i = 0; i < size; i++) await fn(i);
  return (performance.now() - start) / size;
}
function stats(xs) {
  const s = xs.slice().sort((a, b) => a - b);
  return {p50: s[s.length >> 1], p90: s[Math.floor(s.length * 0.9)],
          mean: s.reduce((a, b) => a + b, 0) / s.length};
}
)";

}  // namespace zefo::bench
