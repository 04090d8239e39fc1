/*
 * Reads the test time scale from the environment once and polls conditions within the scaled wait
 * budget.
 */
#include "testing/eventually.hpp"

#include <cstdlib>
#include <string>
#include <thread>

namespace zefo::testing {

double time_scale() {
    static const double scale = [] {
        const char* text = std::getenv("ZEFO_TEST_TIME_SCALE");
        if (!text || !*text) return 1.0;
        char* end = nullptr;
        const double value = std::strtod(text, &end);
        // The whole text must parse as a number between 1 and 1000: "3" gives 3, while "3x", "0.5"
        // and "5000" all give 1.
        return end && *end == '\0' && value >= 1.0 && value <= 1000.0 ? value : 1.0;
    }();
    return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds limit) {
    // With kWait of 60000 ms and a scale of 3, the budget comes to 180000 ms.
    return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(limit.count()) * time_scale()));
}

::testing::AssertionResult eventually(const std::function<bool()>& cond, std::string_view what) {
    const auto budget = wait_budget();
    const auto end = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return ::testing::AssertionSuccess();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // One last check after the deadline, so a condition that became true during the final sleep
    // still passes.
    if (cond()) return ::testing::AssertionSuccess();
    // The budget in milliseconds divided by 1000 gives the seconds in the message, such as 60 at
    // scale 1.
    return ::testing::AssertionFailure() << "waited " << static_cast<double>(budget.count()) / 1000.0 << " s for "
                                         << what;
}

}  // namespace zefo::testing
