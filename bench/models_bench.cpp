// The pull stream over a 50 MB NDJSON body like the model engine's: our
// whole path (line cutting, line reading, per-layer sums, publication gate)
// against cutting the same lines and parsing each with nlohmann::json::parse.
#include <benchmark/benchmark.h>

#include "gbench_report.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "models/pull_progress.hpp"

namespace {

using zefo::models::Clock;

// Builds the body once, on first call, and hands the same text to both benchmarks and to main: a
// manifest line, progress lines for three layers, a verifying line every 5000 progress lines and a
// closing success line.
const std::string& body() {
    static const std::string text = [] {
        std::string out;
        out.reserve(52u << 20);
        const char* digests[] = {
            "sha256:8eeb52dfb3bb9aefdf9d1ef24b3bdbcfbf4b7a7b1e3a2f8b4c1d5e6f7a8b9c0d",
            "sha256:73b313b5552dfbc4a3d0c2c3e8f6f1d9b2a7c4e5f6a7b8c9d0e1f2a3b4c5d6e7",
            "sha256:0ba8f0e314b4264dfd19df045cde9d4c394a52474bf92ed6a3de22a4ca31a177",
        };
        // Each layer's total; its completed count is clamped to it, so the two small layers reach
        // their total on their first line.
        const std::uint64_t totals[] = {4920734272ull, 11338ull, 487ull};
        out += "{\"status\":\"pulling manifest\"}\n";
        std::uint64_t done[3] = {0, 0, 0};
        // Stops once the text reaches 50 MiB; the last progress line, a verifying line and the
        // success line may pass it, which the 52 MiB reserve covers.
        for (std::size_t i = 0; out.size() < (50u << 20); ++i) {
            // Six lines in seven go to layer 0; the seventh cycles through the layers: i = 6 gives
            // 0, i = 13 gives 1, i = 20 gives 2, i = 27 gives 0 again.
            const int layer = static_cast<int>(i % 7 == 6 ? (i / 7) % 3 : 0);
            done[layer] = std::min(totals[layer], done[layer] + 131072);
            char line[320];
            // Skipping the 7 characters of the "sha256:" prefix, "%.12s" puts the first 12 hex
            // digits of the digest into the status.
            std::snprintf(line, sizeof line,
                          "{\"status\":\"pulling %.12s\",\"digest\":\"%s\",\"total\":%llu,\"completed\":%llu}\n",
                          digests[layer] + 7, digests[layer], static_cast<unsigned long long>(totals[layer]),
                          static_cast<unsigned long long>(done[layer]));
            out += line;
            if (i % 5000 == 4999) out += "{\"status\":\"verifying sha256 digest\"}\n";
        }
        out += "{\"status\":\"success\"}\n";
        return out;
    }();
    return text;
}

constexpr std::size_t kPiece = 16384;  // about what a socket read gives

// A fresh publisher and stream each iteration, so no gate or sums carry over between runs.
void BM_PullStream(benchmark::State& state) {
    const auto& text = body();
    for (auto _ : state) {
        zefo::models::ProgressPublisher publisher;
        std::uint64_t published = 0;
        const auto start = Clock::now();
        zefo::models::PullStream stream(start, zefo::models::kPullStallLimit,
                                        [&](std::uint64_t done, std::uint64_t total, Clock::time_point now) {
                                            // A snapshot is summed and marked published only when
                                            // the publisher's gate lets it through; the sum keeps
                                            // the callback's work from being optimised away.
                                            if (auto snap = publisher.on_progress(done, total, now)) {
                                                published += snap->done;
                                                publisher.published(now);
                                            }
                                        });
        bool ok = false;
        // substr clamps the last piece to what remains of the text.
        for (std::size_t at = 0; at < text.size(); at += kPiece) {
            const auto now = Clock::now();
            // The first engaged result from feed ends the stream; its inner value tells success
            // from failure, and a body that runs out without one leaves ok false.
            if (auto r = stream.feed(std::string_view(text).substr(at, kPiece), now)) {
                ok = r->has_value();
                break;
            }
        }
        benchmark::DoNotOptimize(published);
        if (!ok) state.SkipWithError("the stream did not end in success");
    }
    // Bytes per iteration times iterations, so the library reports a rate next to the time.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_JsonParseOnly(benchmark::State& state) {
    const auto& text = body();
    for (auto _ : state) {
        std::size_t objects = 0;
        std::string_view rest(text);
        while (!rest.empty()) {
            const auto lf = rest.find('\n');
            const auto line = rest.substr(0, lf);
            // Exceptions are off: a line that fails to parse gives a discarded value, which
            // is_object counts as zero.
            auto j = nlohmann::json::parse(line.begin(), line.end(), nullptr, false);
            objects += j.is_object();
            // A last line without a newline makes find return npos and ends the loop.
            rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        }
        benchmark::DoNotOptimize(objects);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// MinTime puts the "/min_time:0.500" suffix into the benchmark's name, which main looks the
// medians up by; change both together.
BENCHMARK(BM_PullStream)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_JsonParseOnly)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
    return zefo::bench::run_judged(argc, argv, 5, [](const zefo::bench::Medians& m) {
        const double ours = m.ns("BM_PullStream/min_time:0.500"), parse = m.ns("BM_JsonParseOnly/min_time:0.500");
        const double mb = static_cast<double>(body().size()) / 1e6;
        // A time of zero gives a rate of 0, which fails the 1 MB/s target instead of dividing by
        // zero; 52 MB in 100 ms gives 524 MB/s.
        const double rate = ours > 0 ? mb / (ours / 1e9) : 0;
        // Each line is read with nlohmann::json::parse itself, after a UTF-8
        // check; the stream adds the cutting, the sums and the gate.
        const double r = m.ratio("BM_PullStream/min_time:0.500", "BM_JsonParseOnly/min_time:0.500");
        // Times go from ns to ms; passes only when the ratio is above 0 and at most 1.5.
        zefo::bench::report("model pull stream, 50 MB NDJSON", ours / 1e6, parse / 1e6, "ms",
                            "<= 1.5x nlohmann::json::parse alone", r > 0 && r <= 1.5, r);
        // A pull's progress stream carries a few KB/s: 1 MB/s leaves a margin
        // of some hundred times.
        zefo::bench::report("model pull stream throughput", rate, -1, "MB/s", ">= 1 MB/s", rate >= 1);
    });
}

