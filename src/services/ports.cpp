/*
 * Decides whether a loopback port is free by binding it and then trying to connect to it, scans
 * ranges for the lowest such port, and builds the check and the texts used when a port is taken.
 */
#include "services/ports.hpp"

#include <algorithm>
#include <system_error>

#include "platform/loopback.hpp"
#include "state/backend_port.hpp"

namespace zefo::services {

bool port_is_free(std::uint16_t port, std::chrono::milliseconds connect_timeout) {
    // Any bind error counts as busy, and the connect test runs only after a successful bind.
    if (platform::try_bind_loopback(port)) return false;
    return !platform::loopback_accepts(port, connect_timeout);
}

std::optional<std::uint16_t> find_free_port_in(std::uint16_t first, std::uint16_t last,
                                               const std::vector<std::uint16_t>& excluded) {
    // An unsigned counter, wider than the port type, still ends the loop when last is 65535.
    for (unsigned p = first; p <= last; ++p) {
        const auto port = static_cast<std::uint16_t>(p);
        if (std::find(excluded.begin(), excluded.end(), port) != excluded.end()) continue;
        if (port_is_free(port)) return port;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> find_free_port() { return find_free_port_in(state::kFirstBackendPort, state::kLastBackendPort); }

Expected<void> check_port_bindable(std::uint16_t port) {
    const std::error_code bind_error = platform::try_bind_loopback(port);
    if (!bind_error) return {};
    const int err = bind_error.value();
    const std::string p = std::to_string(port);
    // The message holds both the system's text for the error and its number, ahead of the fixed
    // advice and the owner command.
    return fail("Port " + p + " is not available: " + std::system_category().message(err) + " (os error " +
           std::to_string(err) +
           "). Stop the process using that port or change the Zefo port, then relaunch.\n\nTo identify it:\n  " +
           port_owner_command(port));
}

std::string port_owner_command(std::uint16_t port) { return "ss -ltnp 'sport = :" + std::to_string(port) + "'"; }

bool is_address_in_use_output(std::string_view text) {
    std::string lower(text);
    // ASCII-only lowering that does not depend on the locale; bytes outside A-Z pass unchanged.
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Matches are substring matches on the lowered text, so "ERRNO 98" and "errno 98" both hit,
    // which is why the needles are written in lower case.
    for (std::string_view needle :
         {"address already in use", "[errno 48]", "[errno 98]", "[winerror 10048]", "[winerror 10013]"})
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace zefo::services
