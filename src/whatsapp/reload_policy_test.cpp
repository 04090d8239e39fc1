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

TEST(ReloadPolicy, APageThatKeepsDyingIsReloadedEveryMinuteWithoutEnd) {
    // A page that dies at once after every reload: every exit is reloaded
    // within a minute, the hundredth as the first.
    ReloadPolicy policy;
    auto now = Clock::time_point{} + 1000h;
    for (int i = 0; i < 100; ++i) {
        auto delay = policy.on_exit(now);
        ASSERT_TRUE(delay) << i;
        EXPECT_LE(*delay, Clock::duration(60s)) << i;
        now += *delay;
        policy.reload_done();
    }
}

}  // namespace
}  // namespace zefo::whatsapp
