/*
 * Keeps the process-wide start-up options behind a mutex and allows one start-up run at a time
 * through an atomic flag that a move-only RunToken holds. Each entry point first calls
 * RunToken::begin; when a run is already active it returns without touching anything. The token is
 * moved into the run's coroutine and released just before the shell events hear that the run
 * ended, so startup_run_active() already reads false inside startup_finished. start_backend resets
 * the status record, keeping its source, and spawns the run in the background; stop_backend stops
 * the managed processes under the manager lock.
 */
#include "services/startup_task.hpp"

#include <atomic>
#include <mutex>

#include "services/stop.hpp"
#include "state/backend_manager.hpp"

namespace zefo::services {

namespace {

// Guards g_options; readers get a copy under the lock, and set_startup_options replaces the whole
// value.
std::mutex g_config_mutex;
StartupOptions g_options;

// True from a successful RunToken::begin until the owning token is destroyed.
std::atomic<bool> g_run_active{false};

// Marks the run that holds it as the one under way.
class RunToken {
public:
    static std::optional<RunToken> begin() {
        // exchange sets the flag and returns its previous value; a previous true means another
        // token owns the run, so the flag stays set for that owner.
        if (g_run_active.exchange(true)) return std::nullopt;
        return RunToken();
    }
    // The moved-from token gives up ownership, so exactly one token clears the flag when it dies;
    // move assignment is deleted so no token can overwrite one that still owns the run.
    RunToken(RunToken&& o) noexcept : owns_(std::exchange(o.owns_, false)) {}
    RunToken& operator=(RunToken&&) = delete;
    ~RunToken() {
        if (owns_) g_run_active.store(false);
    }

private:
    RunToken() = default;
    bool owns_ = true;
};

rt::Task<void> run_with_token(RunToken token, state::SharedBackendManager manager, state::SharedSetupStatus status,
                              state::SharedShellEvents events) {
    // The options are copied once per run, so a set_startup_options call during the run affects
    // only later runs; the events pointer is then set on this copy.
    StartupOptions options = startup_options();
    options.events = events;
    co_await run_startup_sequence(manager, status, std::move(options));
    bool ready = false;
    {
        auto s = co_await status.lock();
        // Readiness is read from the record's phase after the sequence has returned.
        ready = s->phase == "ready";
    }
    {
        RunToken ended = std::move(token);  // the run is over before the shell is told
    }
    // A null events pointer is allowed and simply skips the notification.
    if (events) events->startup_finished(ready);
}

rt::Task<void> start_backend_run(RunToken token, state::SharedBackendManager manager, state::SharedSetupStatus status,
                                 state::SharedShellEvents events) {
    co_await run_with_token(std::move(token), std::move(manager), std::move(status), events);
    // Sent after startup_finished, which run_with_token has already sent when events is not null.
    if (events) events->start_run_finished();
}

}  // namespace

void set_startup_options(StartupOptions options) {
    std::lock_guard lk(g_config_mutex);
    g_options = std::move(options);
}

StartupOptions startup_options() {
    std::lock_guard lk(g_config_mutex);
    return g_options;
}

bool startup_run_active() { return g_run_active.load(); }

rt::Task<void> startup_task(state::SharedBackendManager manager, state::SharedSetupStatus status,
                            state::SharedShellEvents events) {
    auto token = RunToken::begin();
    if (!token) co_return;  // joins the run under way
    co_await run_with_token(std::move(*token), std::move(manager), std::move(status), std::move(events));
}

rt::Task<void> start_backend_task(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                  state::SharedShellEvents events) {
    auto token = RunToken::begin();
    if (!token) co_return;
    co_await start_backend_run(std::move(*token), std::move(manager), std::move(status), std::move(events));
}

rt::Task<void> start_backend(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                    state::SharedShellEvents events) {
    auto token = RunToken::begin();
    if (!token) co_return;  // a run is under way: the caller follows it
    {
        auto s = co_await status.lock();
        // The record starts again from new_setup_status, with only source carried over from the
        // old one.
        auto fresh = state::new_setup_status();
        fresh.source = s->source;
        *s = std::move(fresh);
    }
    // The token moves into the spawned task, so the run stays marked active until that task ends
    // even though this command returns at once.
    rt::spawn(start_backend_run(std::move(*token), std::move(manager), std::move(status), std::move(events)));
}

rt::Task<void> stop_backend(state::SharedBackendManager manager) {
    auto m = co_await manager.lock();
    // The manager lock is held for the whole stop, so no other holder of the manager sees the
    // processes half stopped.
    co_await stop_managed_processes(*m);
}

}  // namespace zefo::services
