/*
 * Polls HTTP health endpoints with growing pauses, waits for a port to be released, and decides
 * whether a recorded backend child can be reused. probe_and_restart holds the manager's lock only
 * while it reads or takes the child slot, never across the health wait or the stop, so other tasks
 * can use the manager in the meantime.
 */
#include "services/health.hpp"

#include <algorithm>

#include "net/http.hpp"
#include "services/ports.hpp"
#include "services/stop.hpp"
#include "state/backend_manager.hpp"
#include "state/backend_port.hpp"

namespace zefo::services {

std::chrono::milliseconds next_health_pause(std::chrono::milliseconds pause) {
    // The pause is doubled and then clamped: 400 ms doubles to 800 ms and is cut to 500 ms.
    return std::min(pause * 2, kHealthMaxPause);
}

std::string backend_health_url(std::uint16_t port) { return state::local_backend_base(port) + "/health"; }

std::string backend_health_url() { return backend_health_url(state::backend_port().load()); }

rt::Task<bool> wait_until_healthy(std::string url, std::chrono::milliseconds limit,
                                  std::chrono::milliseconds request_timeout) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause = kHealthFirstPause;
    for (;;) {
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        // Only the status matters: the reply is dropped once its head arrived.
        net::Request request = net::Request::get(url).timeout(request_timeout);
        auto reply = co_await net::open(std::move(request));
        // A request that failed to open and a non-2xx status are handled alike: both sleep and
        // then retry.
        if (reply && reply->success()) co_return true;
        co_await rt::sleep(pause);
        pause = next_health_pause(pause);
    }
}

rt::Task<bool> wait_port_free(std::uint16_t port, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (port_is_free(port)) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await rt::sleep(kPortWaitPause);
    }
}

rt::Task<bool> probe_and_restart(state::SharedBackendManager manager, ProbeLimits limits) {
    {
        auto guard = co_await manager.lock();
        if (!guard->backend_child) co_return false;
        if (!guard->backend_child->try_wait().is_running()) {
            // Ended by itself (or its state cannot be read): forget it.
            guard->backend_child.reset();
            co_return false;
        }
    }
    std::string url = backend_health_url();
    if (co_await wait_until_healthy(std::move(url), limits.health)) co_return true;

    std::optional<platform::Child> child;
    {
        auto guard = co_await manager.lock();
        // The child is taken out of the slot before it is stopped, so the slot is already empty
        // while the stop is still under way.
        child = std::exchange(guard->backend_child, std::nullopt);
    }
    if (child) {
        co_await stop_child_tree(*child, limits.grace);
        child.reset();
    }
    // This wait runs even when the slot was found empty, and its result is ignored; the answer
    // stays false.
    co_await wait_port_free(state::backend_port().load(), limits.port_wait);
    co_return false;
}

}  // namespace zefo::services
