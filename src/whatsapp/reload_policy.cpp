#include "whatsapp/reload_policy.hpp"

#include <algorithm>

namespace zefo::whatsapp {

std::optional<ReloadPolicy::Duration> ReloadPolicy::on_exit(Clock::time_point now) {
    // Quick when fewer than 60 whole seconds passed: 59.9 s is quick, 60.0 s not.
    const bool quick = last_exit_ && now - *last_exit_ < Duration(kQuickWindow);
    last_exit_ = now;
    if (pending_) return std::nullopt;

    Clock::time_point at = now + (quick ? Duration(kQuickDelay) : Duration(kDelay));
    while (!reloads_.empty() && reloads_.front() + Duration(kCapWindow) <= at) reloads_.pop_front();
    if (int(reloads_.size()) >= kMaxReloadsPerHour) {
        at = std::max(at, reloads_.front() + Duration(kCapWindow));
        reloads_.pop_front();
    }
    reloads_.push_back(at);
    pending_ = true;
    return at - now;
}

}  // namespace zefo::whatsapp
