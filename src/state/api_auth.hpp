// What the interface needs to call the local backend itself: its address,
// the key, and whether the shell runs it in private mode.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/runtime.hpp"
#include "state/setup_status.hpp"

namespace zefo::state {

struct ApiAuth {
    std::string base;         // "http://127.0.0.1:<port>"
    std::string api_key;      // JSON key "apiKey"
    bool is_private = false;  // JSON key "private"
    bool ready = false;
};

// {"base":…,"apiKey":…,"private":…,"ready":…}, in that order.
nlohmann::ordered_json api_auth_json(const ApiAuth& auth);

// Builds the record from its inputs: in private mode the key is withheld
// until the phase is "ready".
ApiAuth make_api_auth(std::uint16_t port, std::string key, bool private_mode, bool ready);

// Answer of the command `get_api_auth`: the record for the current port,
// key, private mode and phase. Never fails.
rt::Task<nlohmann::ordered_json> get_api_auth(SharedSetupStatus status);

}  // namespace zefo::state
