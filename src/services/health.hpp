// Health waits and the reuse check of an earlier backend.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "state/backend_manager.hpp"

namespace zefo::services {

inline constexpr std::chrono::milliseconds kHealthRequestTimeout{2000};
inline constexpr std::chrono::milliseconds kHealthFirstPause{50};
inline constexpr std::chrono::milliseconds kHealthMaxPause{500};
inline constexpr std::chrono::milliseconds kPortWaitPause{250};

// The pause after `pause`: twice as long, at most 500 ms (50, 100, 200, 400,
// 500, 500, ...).
std::chrono::milliseconds next_health_pause(std::chrono::milliseconds pause);

// "http://127.0.0.1:<backend_port>/health".
std::string backend_health_url();
std::string backend_health_url(std::uint16_t port);

// GETs `url` (2 s per request) until a 2xx reply (true) or the deadline
// now + limit has passed (false). The deadline is tested before each request,
// so a zero limit sends nothing.
rt::Task<bool> wait_until_healthy(std::string url, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds request_timeout = kHealthRequestTimeout);

// Tests port_is_free every 250 ms until it passes (true) or the deadline has
// passed (false). Tests at least once.
rt::Task<bool> wait_port_free(std::uint16_t port, std::chrono::milliseconds limit);

struct ProbeLimits {
    std::chrono::milliseconds health{3000};
    std::chrono::milliseconds grace{3000};
    std::chrono::milliseconds port_wait{5000};
};

// Keeps the recorded backend child when it runs and answers /health within
// 3 s (true). Otherwise the slot ends empty (false); a running but unhealthy
// child is stopped with its tree and its port is given up to 5 s.
rt::Task<bool> probe_and_restart(state::SharedBackendManager manager, ProbeLimits limits = {});

}  // namespace zefo::services
