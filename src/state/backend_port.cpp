/*
 * Keeps the backend port in one function-local static atomic and formats loopback addresses.
 */
#include "state/backend_port.hpp"

namespace zefo::state {

std::atomic<std::uint16_t>& backend_port() {
    static std::atomic<std::uint16_t> port{kFirstBackendPort};
    return port;
}

void set_backend_port(std::uint16_t port, ShellEvents* events) {
    // The exchange reads and stores in one step, so only the caller that actually changes the port
    // notifies.
    const std::uint16_t old = backend_port().exchange(port);
    if (old != port && events != nullptr) events->backend_port_changed(port);
}

std::string local_backend_base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace zefo::state
