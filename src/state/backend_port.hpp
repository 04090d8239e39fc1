// The port of the local backend on 127.0.0.1 and its address.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace zefo::state {

// The backend's port range; the port starts at the first one.
inline constexpr std::uint16_t kFirstBackendPort = 8000;
inline constexpr std::uint16_t kLastBackendPort = 8019;

// The port of the local backend on 127.0.0.1 (starts at 8000). Read it with
// backend_port().load(); the setup hook may store into it directly.
std::atomic<std::uint16_t>& backend_port();

// Exchanges the port; when it changed, runs the port-change listener once on
// a new detached thread (the widget pushes the new address into its page).
void set_backend_port(std::uint16_t port);

// The action run after each change of the port (refresh_widget_accent of the
// widget). Set once by the application shell; none = nothing runs.
void set_port_change_listener(std::function<void()> listener);

// "http://127.0.0.1:<port>".
std::string local_backend_base(std::uint16_t port);

}  // namespace zefo::state
