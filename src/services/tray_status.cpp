#include "services/tray_status.hpp"

#include "services/health.hpp"

namespace zefo::services {

std::string_view tray_status_text(bool has_error, bool phase_ready, bool healthy) {
    if (has_error) return kTrayFailed;
    if (phase_ready) return healthy ? kTrayReady : kTrayNoAnswer;
    return kTrayStarting;
}

rt::Task<void> update_tray_status(TraySetText set_text, state::SharedSetupStatus status, TrayStatusOptions options) {
    // The item is created with the starting text.
    std::string shown(kTrayStarting);
    for (int pass = 0; !options.max_passes || pass < *options.max_passes; ++pass) {
        bool has_error = false;
        bool ready = false;
        {
            auto s = co_await status.lock();
            has_error = s->error.has_value();
            ready = s->phase == "ready";
        }
        bool healthy = false;
        if (!has_error && ready) healthy = co_await wait_until_healthy(backend_health_url(), options.health_limit);
        const std::string text(tray_status_text(has_error, ready, healthy));
        if (text != shown && set_text) {
            // The set waits for the event loop: keep it off the runtime's threads.
            // Copies: a cancelled await would leave the call running on its own.
            auto call = [set_text, text]() -> bool {
                try {
                    return set_text(text);
                } catch (...) {
                    return false;
                }
            };
            const bool ok = co_await rt::run_blocking(std::move(call));
            if (ok) shown = text;
        }
        if (options.max_passes && pass + 1 >= *options.max_passes) break;
        const auto pause = ready ? options.ready_pause : options.starting_pause;
        co_await rt::sleep(pause);
    }
}

}  // namespace zefo::services
