// Stopping the service children together with everything they started.
//
// Every child is started in a process group of its own, so the whole tree is
// signalled through the group: SIGKILL to the group in place of
// `taskkill /T /F` (its arguments: windows/stop.hpp), a grace period for the
// exit, then a forced kill.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "state/backend_manager.hpp"

namespace zefo::services {

inline constexpr std::chrono::milliseconds kStopGrace{3000};

// Ends the child's process tree: when it is still running, kill its process
// group, wait up to `grace` for the child's exit, then kill the child by force
// and wait for it. Errors are ignored. The child object stays with the caller.
rt::Task<void> stop_child_tree(platform::Child& child,
                               std::chrono::milliseconds grace = kStopGrace);

// With the BackendManager lock held by the caller: backend first, then the
// engine, each stopped completely; both slots are empty afterwards.
rt::Task<void> stop_managed_processes(state::BackendManager& manager,
                                      std::chrono::milliseconds grace = kStopGrace);

// Takes the BackendManager lock (no limit of its own) and stops as above.
rt::Task<void> stop_services_async(state::SharedBackendManager manager,
                                   std::chrono::milliseconds grace = kStopGrace);

// Ids of the children that are still running: the engine's first, then the
// backend's. Called with the lock held; never waits.
std::vector<std::uint32_t> managed_child_ids(state::BackendManager& manager);

}  // namespace zefo::services
