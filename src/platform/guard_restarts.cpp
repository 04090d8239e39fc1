/*
 * Parses the comma-separated restart times and keeps those within kEngineRestartWindow of now,
 * counting them. It then allows one more restart only while that count is below
 * kMaxEngineRestarts. boot_clock_seconds reads CLOCK_BOOTTIME as the time source.
 */
#include "platform/guard_restarts.hpp"

#include <charconv>
#include <ctime>

namespace zefo::platform {

EngineRestart decide_engine_restart(std::string_view recorded, long long now) {
    EngineRestart out;
    std::string kept;
    while (!recorded.empty()) {
        const std::size_t comma = recorded.find(',');
        const std::string_view entry = recorded.substr(0, comma);
        // With no comma left, the whole remainder is the last entry and the view becomes empty.
        recorded.remove_prefix(comma == std::string_view::npos ? recorded.size() : comma + 1);
        long long at = 0;
        const auto [end, error] = std::from_chars(entry.data(), entry.data() + entry.size(), at);
        // Drops "", "-" and "x" (parse error) and "99x" (parse stops before the end).
        if (error != std::errc() || end != entry.data() + entry.size() || entry.empty()) continue;
        // At now 10000 with a 600 s window, 9400 is dropped (10000 - 9400 = 600) and 9401 is kept.
        // A time ahead of now gives a negative difference and is kept.
        if (now - at >= kEngineRestartWindow.count()) continue;
        ++out.recent;
        kept += std::to_string(at) + ",";
    }
    // With three recent restarts this is false, and next stays empty.
    out.allowed = out.recent < kMaxEngineRestarts;
    if (out.allowed) out.next = kept + std::to_string(now);
    return out;
}

long long boot_clock_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<long long>(now.tv_sec);
}

}  // namespace zefo::platform
