// Back-off and cap of reloads after content-process crashes.

#include <gtest/gtest.h>

#include "desktop/reload_backoff.hpp"

namespace zefo::desktop {
namespace {

using namespace std::chrono_literals;
using Clock = ReloadBackoff::Clock;

TEST(ReloadBackoff, DoublesOnQuickExitsCapsPerSpanAndCalmsDown) {
    ReloadBackoff b(ReloadPolicy{1s, 8s, 60s, 5, 600s});
    const Clock::time_point t0{};
    struct Step {
        std::chrono::seconds at;
        std::optional<std::chrono::milliseconds> pause;
    } steps[] = {
        {0s, 1s},   {2s, 2s},          {5s, 4s},          {10s, 8s},  {30s, 8s},  // quick exits: doubling, capped
        {40s, std::nullopt},           {45s, std::nullopt},                       // the sixth in 600 s: none
        {620s, 1s},                                                               // calm and out of the span
    };
    for (const Step& s : steps) EXPECT_EQ(b.on_exit(t0 + s.at), s.pause) << s.at.count();
}

TEST(ReloadBackoff, PageThatCrashesAtOnceGetsFiniteReloads) {
    ReloadBackoff b(ReloadPolicy{});
    Clock::time_point now{};
    int reloads = 0;
    for (int i = 0; i < 1000; ++i) {
        auto pause = b.on_exit(now);
        if (!pause) break;
        ++reloads;
        now += *pause;  // it crashes the moment it is reloaded
    }
    EXPECT_EQ(reloads, 5);
}

}  // namespace
}  // namespace zefo::desktop
