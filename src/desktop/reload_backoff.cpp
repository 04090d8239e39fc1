/*
 * Turns each content-process exit into a reload pause: exits within calm of the previous one
 * double it up to max_delay, and a deque of recent reload instants refuses reloads past cap per
 * span.
 */
#include "desktop/reload_backoff.hpp"

#include <algorithm>

namespace zefo::desktop {

std::optional<std::chrono::milliseconds> ReloadBackoff::on_exit(Clock::time_point now) {
    const bool quick = last_exit_ && now - *last_exit_ < policy_.calm;
    delay_ = quick ? std::min(delay_ * 2, policy_.max_delay) : policy_.first_delay;
    last_exit_ = now;
    while (!reloads_.empty() && now - reloads_.front() >= policy_.span) reloads_.pop_front();
    if (reloads_.size() >= policy_.cap) return std::nullopt;
    reloads_.push_back(now);
    return delay_;
}

}  // namespace zefo::desktop
