// Probes of TCP ports on the loopback address 127.0.0.1.
//
// Both block the calling thread: a bind test returns at once, a connect test
// waits at most its time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <system_error>

namespace zefo::platform {

// Binds and listens on 127.0.0.1:port and closes the socket again. Empty on
// success, else the error of the failing call (EADDRINUSE, EACCES, ...).
// SO_REUSEADDR is set as every Linux server sets it: it lets the bind pass
// over connections in TIME_WAIT left by an earlier server, never over a socket
// that is still bound or listening.
std::error_code try_bind_loopback(std::uint16_t port);

// True when a connection to 127.0.0.1:port is accepted within `timeout`.
bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zefo::platform
