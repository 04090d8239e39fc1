// The event loop's worst round trip while a page works: posts an empty task
// to the loop every 2 ms and times its wait, until the page's `done`
// expression gives a number (or `limit` runs out, giving -1).
//
// Example: auto [worst_ms, done] = bench::worst_round_trip(h, w, "window.__done", std::chrono::seconds(180));
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/desktop.hpp"

namespace zefo::bench {

inline std::pair<double, int> worst_round_trip(const desktop::AppHandle& h, const desktop::Window& w,
                                               const std::string& done, std::chrono::seconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + limit;
    double worst = 0;
    for (int i = 0; Clock::now() < end; ++i) {
        const auto t0 = Clock::now();
        (void)h.run_on_main_wait([] {});
        worst = std::max(worst, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (i % 25 != 0) continue;
        auto got = nlohmann::json::parse(w.eval_with_result(done).value_or("null"), nullptr, false);
        if (got.is_number()) return {worst, got.get<int>()};
    }
    return {worst, -1};
}

}  // namespace zefo::bench
