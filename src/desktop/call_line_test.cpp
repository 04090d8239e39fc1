#include "desktop/call_line.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace zefo::desktop::detail {
namespace {

// Calls become ready in any order (a large body is read on a worker) and
// run in the order they arrived; a call readied while an earlier one runs
// (a dispatch that spins a nested event loop) keeps its place too.
TEST(CallLine, RunsCallsInArrivalOrderWhateverOrderTheyAreReady) {
    CallLine line;
    std::vector<int> ran;
    const auto first = line.arrive(), second = line.arrive(), third = line.arrive(), fourth = line.arrive();
    line.ready(third, [&] { ran.push_back(3); });
    line.ready(second, [&] { ran.push_back(2); });
    EXPECT_TRUE(ran.empty());
    line.ready(first, [&] {
        ran.push_back(1);
        line.ready(fourth, [&] { ran.push_back(4); });
    });
    EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
    const auto fifth = line.arrive();
    line.ready(fifth, [&] { ran.push_back(5); });
    EXPECT_EQ(ran.back(), 5);
}

}  // namespace
}  // namespace zefo::desktop::detail
