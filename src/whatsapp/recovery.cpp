#include "whatsapp/recovery.hpp"

#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "whatsapp/reload_policy.hpp"

namespace zefo::whatsapp {

namespace {

std::mutex g_policy_mu;
ReloadPolicy g_policy;  // guarded by g_policy_mu

void reload_worker(desktop::Window window, ReloadPolicy::Duration wait) {
    std::this_thread::sleep_for(wait);
    {
        std::lock_guard lk(g_policy_mu);
        g_policy.reload_done();
    }
    (void)window.reload();  // a window that is gone cannot be reloaded: dropped
}

}  // namespace

void on_whatsapp_process_ended(const desktop::Window& window, desktop::ProcessTermination reason) {
    // Only an exit the app did not ask for is a failure of the page.
    if (reason == desktop::ProcessTermination::TerminatedByApi) return;
    schedule_whatsapp_reload("render process exited", window);
}

void schedule_whatsapp_reload(const char* reason, const desktop::Window& window) {
    std::optional<ReloadPolicy::Duration> wait;
    {
        std::lock_guard lk(g_policy_mu);
        wait = g_policy.on_exit(ReloadPolicy::Clock::now());
    }
    if (!wait) {
        std::fprintf(stderr, "[whatsapp] page process ended (%s); a reload is already waiting\n", reason);
        return;
    }
    std::fprintf(stderr, "[whatsapp] page process ended (%s); reloading\n", reason);
    try {
        std::thread(reload_worker, window, *wait).detach();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[whatsapp] could not schedule the reload: %s\n", e.what());
        std::lock_guard lk(g_policy_mu);
        g_policy.reload_done();
    }
}

}  // namespace zefo::whatsapp
