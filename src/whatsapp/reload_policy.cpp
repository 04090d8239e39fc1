#include "whatsapp/reload_policy.hpp"

namespace zefo::whatsapp {

std::optional<ReloadPolicy::Duration> ReloadPolicy::on_exit(Clock::time_point now) {
    // Quick when fewer than 60 whole seconds passed: 59.9 s is quick, 60.0 s not.
    const bool quick = last_exit_ && now - *last_exit_ < Duration(kQuickWindow);
    last_exit_ = now;
    if (pending_) return std::nullopt;
    pending_ = true;
    return quick ? Duration(kQuickDelay) : Duration(kDelay);
}

}  // namespace zefo::whatsapp
