// Waiting in tests: one time budget for every wait, scaled for slow machines
// by the environment variable ZEFO_TEST_TIME_SCALE (a factor, e.g. 3 on a
// loaded two-core machine). A wait that runs out is a failed assertion that
// says what it waited for.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

#include <gtest/gtest.h>

namespace zefo::testing {

// The budget of one wait before scaling.
inline constexpr std::chrono::milliseconds kWait{60'000};

// ZEFO_TEST_TIME_SCALE read once (1 when unset, not a number or below 1).
double time_scale();

// `limit` times the scale.
std::chrono::milliseconds scaled(std::chrono::milliseconds limit);

// The one budget, scaled.
inline std::chrono::milliseconds wait_budget() { return scaled(kWait); }

// Polls `cond` (every 20 ms) until it holds or the budget ran out. Use it in
// an assertion: EXPECT_TRUE(eventually([&] { … }, "the window to show"));
// a time-out fails with "waited 60 s for the window to show".
::testing::AssertionResult eventually(const std::function<bool()>& cond, std::string_view what);

}  // namespace zefo::testing
