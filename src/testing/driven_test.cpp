// A driver that throws (a page value it indexed into was missing, say) fails
// the test and ends the application with 1: the test program goes on.
#include "testing/driven.hpp"

#include <stdexcept>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace zefo::testing {
namespace {

TEST(TestKitRunner, ADriverThatThrowsFailsTheTestInsteadOfAborting) {
    int code = -1;
    EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
        {
            desktop::App app(desktop::AppConfig{"com.zefo.TestKitRunner", "zefo"});
            code = run_driven(app, [](const desktop::AppHandle&) { throw std::runtime_error("no value"); });
        },
        "the test driver threw: no value");
    EXPECT_EQ(code, 1);
}

}  // namespace
}  // namespace zefo::testing
