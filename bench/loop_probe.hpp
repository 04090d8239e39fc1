// The event loop's worst round trip while a page works: posts an empty task
// to the loop every 2 ms and times its wait, until the page's `done`
// expression gives a number (or `limit` runs out, giving -1).
//
// Example: auto [worst_ms, done] = bench::worst_round_trip(h, w, "window.__done", std::chrono::seconds(180));
// Given `pauses`, every round trip over 10 ms is also kept there, to tell
// whose work held the loop.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/desktop.hpp"

namespace zefo::bench {

// One round trip of the probe: when its task was posted and when it ran.
struct Pause {
    std::chrono::steady_clock::time_point posted, ran;
    double ms() const { return std::chrono::duration<double, std::milli>(ran - posted).count(); }
};

inline std::pair<double, int> worst_round_trip(const desktop::AppHandle& h, const desktop::Window& w,
                                               const std::string& done, std::chrono::seconds limit,
                                               std::vector<Pause>* pauses = nullptr) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    double worst = 0;
    for (int i = 0; Clock::now() < end; ++i) {
        Pause pause{Clock::now(), {}};
        (void)h.run_on_main_wait([&pause] { pause.ran = Clock::now(); });
        if (pauses && pause.ms() > 10) pauses->push_back(pause);
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - pause.posted).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (i % 25 != 0) continue;
        auto got = nlohmann::json::parse(w.eval_with_result(done).value_or("null"), nullptr, false);
        if (got.is_number()) return {worst, got.get<int>()};
    }
    return {worst, -1};
}

}  // namespace zefo::bench
