// The port of the local backend on 127.0.0.1 and its address.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "state/shell_events.hpp"

namespace zefo::state {

// The backend's port range; the port starts at the first one.
inline constexpr std::uint16_t kFirstBackendPort = 8000;
inline constexpr std::uint16_t kLastBackendPort = 8019;

// The port of the local backend on 127.0.0.1 (starts at 8000). Read it with
// backend_port().load(); the setup hook may store into it directly.
std::atomic<std::uint16_t>& backend_port();

// Exchanges the port; when it changed, tells `events` (when given) once.
void set_backend_port(std::uint16_t port, ShellEvents* events);

// "http://127.0.0.1:<port>".
std::string local_backend_base(std::uint16_t port);

}  // namespace zefo::state
