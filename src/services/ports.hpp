// The port tests: which backend ports are free, and the texts about a port
// in the way.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.hpp"

namespace zefo::services {

inline constexpr std::chrono::milliseconds kPortConnectTimeout{250};

// A listening bind on 127.0.0.1:port (no address reuse) must succeed and a
// connect within `connect_timeout` must fail. Blocks the calling thread.
bool port_is_free(std::uint16_t port, std::chrono::milliseconds connect_timeout = kPortConnectTimeout);

// Lowest free port of 8000..8019, or none.
std::optional<std::uint16_t> find_free_port();
// Scan of an arbitrary inclusive range, skipping the ports in `excluded`
// untested (the one above uses 8000..8019).
std::optional<std::uint16_t> find_free_port_in(std::uint16_t first, std::uint16_t last,
                                               const std::vector<std::uint16_t>& excluded = {});

// Succeeds when the port can be bound; otherwise the user-facing text "Port
// {} is not available: {}. Stop the process using that port or change the
// Zefo port, then relaunch.\n\nTo identify it:\n  {}" with
// port_owner_command(port).
Expected<void> check_port_bindable(std::uint16_t port);

// The command that names the process listening on a local TCP port here:
// "ss -ltnp 'sport = :8000'".
std::string port_owner_command(std::uint16_t port);

// The backend's error output says its address was in use.
bool is_address_in_use_output(std::string_view text);

}  // namespace zefo::services
