#include "bridge/memory_search.hpp"

#include "base/json.hpp"

#include <utility>

namespace zefo::bridge {

std::string memory_search_body(const std::string& query, std::uint32_t top_k) {
    nlohmann::ordered_json body;
    body["query"] = query;
    body["top_k"] = top_k;
    // Invalid UTF-8 in the query is sent repaired rather than failing the call.
    return compact_json(body);
}

rt::Task<JsonOutcome> search_memory(std::string api_url, std::string query, std::uint32_t top_k) {
    const std::string url = resolve_api_base(api_url) + "/v1/memory/search";
    net::Request request = net::Request::post(url);
    const std::string key = co_await backend_key();
    add_backend_auth(request, url, key);
    request.body(memory_search_body(query, top_k), "application/json");
    co_return co_await send_for_json(std::move(request));
}

}  // namespace zefo::bridge
