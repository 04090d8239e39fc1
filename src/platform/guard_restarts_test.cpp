#include "platform/guard_restarts.hpp"

#include <gtest/gtest.h>

namespace zefo::platform {
namespace {

struct Case {
    const char* recorded;
    bool allowed;
    std::size_t recent;
    const char* next;  // when allowed
};

// At 10000 s of the boot clock; the window is 600 s.
TEST(EngineRestarts, AtMostThreeWithinTenMinutesAcrossTheChain) {
    const Case cases[] = {
        {"", true, 0, "10000"},
        {"9500", true, 1, "9500,10000"},
        {"9500,9700", true, 2, "9500,9700,10000"},
        {"9500,9700,9900", false, 3, ""},
        // Those older than the window are forgotten, so a chain that calmed
        // down may be restarted again.
        {"9000,9400,9401,9900", true, 2, "9401,9900,10000"},
        {"9400,9400,9400", true, 0, "10000"},
        // What is not a time is dropped; a time ahead counts as recent.
        {"x,,9900,-,99x", true, 1, "9900,10000"},
        {"20000,20000,20000", false, 3, ""},
    };
    for (const Case& c : cases) {
        const EngineRestart got = decide_engine_restart(c.recorded, 10000);
        EXPECT_EQ(got.allowed, c.allowed) << c.recorded;
        EXPECT_EQ(got.recent, c.recent) << c.recorded;
        EXPECT_EQ(got.next, c.next) << c.recorded;
    }
}

}  // namespace
}  // namespace zefo::platform
