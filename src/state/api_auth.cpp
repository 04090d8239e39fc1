#include "state/api_auth.hpp"

#include <utility>

#include "state/backend_port.hpp"
#include "state/private_mode.hpp"

namespace zefo::state {

nlohmann::ordered_json api_auth_json(const ApiAuth& a) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["base"] = a.base;
    j["apiKey"] = a.api_key;
    j["private"] = a.is_private;
    j["ready"] = a.ready;
    return j;
}

ApiAuth make_api_auth(std::uint16_t port, std::string key, bool private_mode, bool ready) {
    ApiAuth auth;
    auth.base = local_backend_base(port);
    auth.is_private = private_mode;
    auth.ready = ready;
    // In private mode the generated key is handed out only once the backend
    // that knows it is ready.
    if (!(private_mode && !ready)) auth.api_key = std::move(key);
    return auth;
}

rt::Task<nlohmann::ordered_json> get_api_auth(SharedSetupStatus status) {
    const bool ready = status.snapshot()->phase == "ready";
    const std::uint16_t port = backend_port().load();
    // The key is read from config.toml (private mode too, at its first call):
    // a disk that hangs must not hold up the other tasks of this loop.
    auto read = [] { return std::make_pair(cached_api_key(), private_mode()); };
    std::pair<std::string, bool> key = co_await rt::run_blocking(std::move(read));
    nlohmann::ordered_json answer = api_auth_json(make_api_auth(port, std::move(key.first), key.second, ready));
    co_return answer;
}

}  // namespace zefo::state
