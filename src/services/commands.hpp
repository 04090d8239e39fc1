// The service supervision's commands for the interface:
//   `get_setup_status` (synchronous: the poll reads a snapshot and needs no
//     task): the progress record.
//   `get_api_auth`: {"base","apiKey","private","ready"}.
//   `start_backend`: resets the record and starts a run in the background;
//     null at once (a run under way is joined, nothing changes).
//   `stop_backend`: stops the backend's and the engine's process trees; null.
// None of them fails.
#pragma once

#include "commands/command_table.hpp"
#include "state/backend_manager.hpp"
#include "state/setup_status.hpp"
#include "state/shell_events.hpp"

namespace zefo::services {

void add_services_commands(commands::CommandTable& table, state::SharedBackendManager backend,
                           state::SharedSetupStatus status, state::SharedShellEvents events);

}  // namespace zefo::services
