#include "services/stop.hpp"
#include "state/backend_manager.hpp"

#include <utility>

namespace zefo::services {

rt::Task<void> stop_child_tree(platform::Child& child, std::chrono::milliseconds grace) {
    const platform::ExitStatus status = child.try_wait();
    if (!status.is_running()) co_return;  // already ended, or the query failed: leave it alone

    // The forced end of the whole tree: every service child leads a process
    // group of its own, and what it starts stays in that group. Failures are
    // ignored (the group may already be gone).
    if (child.pid()) child.kill_tree();

    bool exited = false;
    try {
        rt::Task<std::optional<int>> limited = rt::with_deadline(child.wait(), grace);
        const std::optional<int> code = co_await std::move(limited);
        exited = code.has_value();
    } catch (const std::exception&) {
        co_return;  // the wait itself failed: ignored
    }
    if (exited) co_return;

    if (!child.kill()) co_return;
    try {
        co_await child.wait();
    } catch (const std::exception&) {
    }
}

rt::Task<void> stop_managed_processes(state::BackendManager& manager, std::chrono::milliseconds grace) {
    // Backend first, completely, then the engine; never in parallel.
    if (std::optional<platform::Child> backend = std::exchange(manager.backend_child, std::nullopt)) {
        co_await stop_child_tree(*backend, grace);
    }
    if (std::optional<platform::Child> engine = std::exchange(manager.engine_child, std::nullopt)) {
        co_await stop_child_tree(*engine, grace);
    }
}

rt::Task<void> stop_services_async(state::SharedBackendManager manager, std::chrono::milliseconds grace) {
    auto guard = co_await manager.lock();
    co_await stop_managed_processes(*guard, grace);
}

std::vector<std::uint32_t> managed_child_ids(state::BackendManager& manager) {
    std::vector<std::uint32_t> ids;
    for (std::optional<platform::Child>* slot : {&manager.engine_child, &manager.backend_child}) {
        if (!*slot) continue;
        if (!(*slot)->try_wait().is_running()) continue;
        if (const std::optional<int> pid = (*slot)->pid(); pid && *pid > 0) ids.push_back(static_cast<std::uint32_t>(*pid));
    }
    return ids;
}

}  // namespace zefo::services
