#include "bridge/backend_requests.hpp"

#include <utility>

#include "base/json.hpp"
#include "base/text.hpp"
#include "state/backend_port.hpp"
#include "state/private_mode.hpp"

namespace zefo::bridge {

namespace {

std::string_view without_trailing_slashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string local_base() { return state::local_backend_base(state::backend_port().load()); }

std::string resolve_api_base(std::string_view api_url) {
    const std::string_view base = without_trailing_slashes(trim_unicode_ws(api_url));
    const bool private_on = state::private_mode();
    if (!base.empty() && !private_on) return std::string(base);
    return local_base();
}

rt::Task<std::string> backend_key() {
    std::string key = co_await rt::run_blocking(state::cached_api_key);
    co_return key;
}

net::Request& add_backend_auth(net::Request& request, std::string_view url, std::string_view key) {
    const std::string base = local_base();
    if (key.empty() || url.size() < base.size() || url.substr(0, base.size()) != base) return request;
    if (url.size() > base.size() && url[base.size()] != '/' && url[base.size()] != '?') return request;
    // A key with a control character fails the request here, before any traffic.
    request.header("Authorization", "Bearer " + std::string(key));
    return request;
}

std::string normalize_server_url(std::string_view address) {
    std::string_view s = without_trailing_slashes(trim_unicode_ws(address));
    if (s.ends_with("/v1")) s.remove_suffix(3);
    return std::string(without_trailing_slashes(s));
}

Expected<nlohmann::ordered_json> parse_json_body(std::string_view body) {
    return parse_json<nlohmann::ordered_json>(body, kMaxReplyDepth);
}

rt::Task<JsonOutcome> send_for_json(net::Request request) {
    auto reply = co_await net::send(std::move(request));
    if (!reply) {
        if (reply.error().in_body) co_return unexpected("Invalid response: " + reply.error().message);
        co_return unexpected("Connection failed: " + reply.error().message);
    }
    auto value = parse_json_body(reply->body);
    if (!value) co_return unexpected("Invalid response: " + value.error().message);
    co_return std::move(*value);
}

rt::Task<JsonOutcome> fetch_backend_json(std::string url) {
    net::Request request = net::Request::get(url);
    const std::string key = co_await backend_key();
    add_backend_auth(request, url, key);
    co_return co_await send_for_json(std::move(request));
}

}  // namespace zefo::bridge
