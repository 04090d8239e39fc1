/*
 * Checks the exact taskkill argument list, including pid 0 written as "0".
 */
#include "services/windows/stop.hpp"

#include <gtest/gtest.h>

namespace zefo::services {
namespace {

TEST(StopChildTree, Args) {
    EXPECT_EQ(taskkill_args(4242), (std::vector<std::string>{"/PID", "4242", "/T", "/F"}));
    EXPECT_EQ(taskkill_args(0), (std::vector<std::string>{"/PID", "0", "/T", "/F"}));
}

}  // namespace
}  // namespace zefo::services
