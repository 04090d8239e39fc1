#pragma once
// For benchmarks only.
// - enable_ipc_echo: lets the ipc scheme answer "ipc://localhost/__echo__"
//   with the request body at once, skipping origin checks and dispatch, as
//   the baseline the full command bridge is measured against.
// - time_bridge: after each command's answer has been handed to the engine
//   (on the event-loop thread), `timer` hears the command's name and the time
//   since its request reached the shell: the bridge's own share of a round
//   trip, timed with the steady clock (the page's clock ticks in 1 ms steps).

#include <chrono>
#include <functional>
#include <string>

#include "desktop/app.hpp"

namespace zefo::desktop::testing {

void enable_ipc_echo(const AppHandle& app);
void time_bridge(const AppHandle& app,
                 std::function<void(const std::string& command, std::chrono::steady_clock::duration)> timer);

}  // namespace zefo::desktop::testing
