#include "state/backend_port.hpp"

#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

namespace zefo::state {

namespace {

std::mutex listener_mutex;
std::function<void()>& listener_slot() {
    static std::function<void()> listener;
    return listener;
}

}  // namespace

std::atomic<std::uint16_t>& backend_port() {
    static std::atomic<std::uint16_t> port{kFirstBackendPort};
    return port;
}

void set_port_change_listener(std::function<void()> listener) {
    std::lock_guard lock(listener_mutex);
    listener_slot() = std::move(listener);
}

void set_backend_port(std::uint16_t port) {
    const std::uint16_t old = backend_port().exchange(port);
    if (old == port) return;
    std::function<void()> listener;
    {
        std::lock_guard lock(listener_mutex);
        listener = listener_slot();
    }
    if (!listener) return;
    try {
        std::thread(std::move(listener)).detach();
    } catch (const std::system_error& e) {
        // The port is already changed; only the page push is lost.
        std::fprintf(stderr, "Warning: could not start the widget refresh: %s\n", e.what());
    }
}

std::string local_backend_base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace zefo::state
