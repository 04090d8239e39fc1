#include "whatsapp/reload_policy.hpp"

#include <gtest/gtest.h>

namespace zefo::whatsapp {
namespace {

using namespace std::chrono_literals;
using Clock = ReloadPolicy::Clock;

TEST(ReloadPolicy, DelaysFollowThePreviousExit) {
    // Each exit comes after the previous reload ran.
    struct Step {
        Clock::duration at;  // since the start
        Clock::duration delay;
    };
    const Step steps[] = {
        {0s, 1s},                  // first exit
        {30s, 60s},                // again within a minute
        {91s, 1s},                 // 61 s after the previous exit
        {91s + 59900ms, 60s},      // 59.9 s: still quick
        {91s + 59900ms + 60s, 1s}, // 60.0 s: not quick
    };
    ReloadPolicy policy;
    const auto t0 = Clock::time_point{} + 1000h;
    for (const auto& s : steps) {
        auto delay = policy.on_exit(t0 + s.at);
        ASSERT_TRUE(delay);
        EXPECT_EQ(*delay, s.delay) << std::chrono::duration<double>(s.at).count();
        policy.reload_done();
    }
}

TEST(ReloadPolicy, OnePendingReloadAtATime) {
    ReloadPolicy policy;
    const auto t0 = Clock::time_point{} + 1000h;
    ASSERT_TRUE(policy.on_exit(t0));
    for (int i = 1; i <= 100; ++i) EXPECT_FALSE(policy.on_exit(t0 + i * 1ms));
    policy.reload_done();
    auto next = policy.on_exit(t0 + 2s);
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, 60s);  // the last exits were quick
}

TEST(ReloadPolicy, AtMostTwentyReloadsAnHour) {
    // A page that dies at once after every reload.
    ReloadPolicy policy;
    auto now = Clock::time_point{} + 1000h;
    std::vector<Clock::time_point> reloads;
    for (int i = 0; i < 100; ++i) {
        auto delay = policy.on_exit(now);
        ASSERT_TRUE(delay);
        now += *delay;
        reloads.push_back(now);
        policy.reload_done();
    }
    for (std::size_t i = ReloadPolicy::kMaxReloadsPerHour; i < reloads.size(); ++i)
        EXPECT_GE(reloads[i] - reloads[i - ReloadPolicy::kMaxReloadsPerHour], Clock::duration(1h)) << i;
    // Never given up: the hundredth reload still happens, about five hours on.
    EXPECT_LT(reloads.back() - reloads.front(), Clock::duration(6h));
}

}  // namespace
}  // namespace zefo::whatsapp
