/*
 * Turns the key store into bridge commands: a status list and a one-key update. The store calls
 * block, so both run them through rt::run_blocking, which keeps the event loop free. The update
 * then tells the local backend over authenticated HTTP and ignores its answer.
 */
#include "bridge/cloud_key_commands.hpp"

#include <utility>

#include "base/text.hpp"
#include "bridge/backend_requests.hpp"
#include "bridge/cloud_key_store.hpp"
#include "net/http.hpp"

namespace zefo::bridge {

rt::Task<nlohmann::ordered_json> cloud_key_status() {
    auto read = [] { return cloud_key_status_list(managed_key_names()); };
    const std::vector<CloudKeyStatus> list = co_await rt::run_blocking(std::move(read));
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const CloudKeyStatus& item : list) {
        nlohmann::ordered_json entry;
        // ordered_json keeps "key" before "set" in each entry, in the order they are assigned
        // here.
        entry["key"] = item.key;
        entry["set"] = item.set;
        out.push_back(std::move(entry));
    }
    co_return out;
}

rt::Task<Expected<void>> push_cloud_keys(std::string name, std::string value) {
    const std::string trimmed(trim_unicode_ws(value));
    auto write = [name, trimmed] { return write_cloud_key(name, trimmed); };
    // A store error ends the coroutine here, so no reload request is sent.
    ZEFO_CO_TRY(co_await rt::run_blocking(std::move(write)));

    const std::string url = local_base() + "/v1/cloud/reload";
    nlohmann::ordered_json body;
    // A blank value trims to an empty string, which removed the key, and it is sent as that empty
    // string.
    body["keys"][name] = trimmed;
    net::Request request = net::Request::post(url);
    request.json_body(body);
    const std::string key = co_await backend_key();
    add_backend_auth(request, url, key);
    request.timeout(kCloudReloadTimeout);
    // The outcome does not matter: a backend that missed the reload gets the
    // stored key in its environment at its next start.
    auto reply = co_await net::open(std::move(request));
    (void)reply;
    Expected<void> ok;
    co_return ok;
}

}  // namespace zefo::bridge
