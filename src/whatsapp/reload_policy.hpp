#pragma once
// When to reload the WhatsApp page after its web process ended.
//
// The base rule: reload after 1 s, or after 60 s when the previous exit was
// less than 60 s before (a page that keeps failing is reloaded once a
// minute, one that fails again after a calm minute after 1 s). One pending
// reload at most: an exit while a reload is still waiting schedules nothing
// more (the waiting reload covers it). There is no limit on the number of
// reloads, so a page that keeps dying is never left blank for longer than
// a minute.
// Pure and clock-free: the caller passes the instants; not thread-safe on
// its own (the caller holds a lock).

#include <chrono>
#include <optional>

namespace zefo::whatsapp {

class ReloadPolicy {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = Clock::duration;

    static constexpr std::chrono::seconds kQuickWindow{60};
    static constexpr std::chrono::seconds kDelay{1};
    static constexpr std::chrono::seconds kQuickDelay{60};

    // An exit of the page's process at `now`: the wait before the reload,
    // or nothing when a reload is already pending.
    std::optional<Duration> on_exit(Clock::time_point now);
    // The pending reload ran (or could not be started).
    void reload_done() { pending_ = false; }

    bool pending() const { return pending_; }

private:
    std::optional<Clock::time_point> last_exit_;
    bool pending_ = false;
};

}  // namespace zefo::whatsapp
