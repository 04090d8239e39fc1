#pragma once
// When to reload a page after its content process ended. Pure bookkeeping
// over instants handed in, so it is tested without a clock.
//
// Contract: the first exit (or one after a calm spell) is reloaded after
// `first_delay`; each exit within `calm` of the previous one doubles the
// pause, up to `max_delay`; at most `cap` reloads fall within any span of
// `span`, and an exit past that cap gets no reload at all, so a page that
// crashes at once every time is never reloaded in a loop.

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

#include "desktop/window.hpp"

namespace zefo::desktop {

class ReloadBackoff {
public:
    using Clock = std::chrono::steady_clock;
    explicit ReloadBackoff(ReloadPolicy policy) : policy_(policy) {}

    // The pause before reloading after an exit at `now`; nullopt: no reload.
    std::optional<std::chrono::milliseconds> on_exit(Clock::time_point now);

private:
    ReloadPolicy policy_;
    std::optional<Clock::time_point> last_exit_;
    std::chrono::milliseconds delay_{0};
    std::deque<Clock::time_point> reloads_;
};

}  // namespace zefo::desktop
