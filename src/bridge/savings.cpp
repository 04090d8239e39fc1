#include "bridge/savings.hpp"

#include <utility>

#include "net/http.hpp"

namespace zefo::bridge {

rt::Task<Expected<bool>> submit_savings(std::string url, std::string key, nlohmann::ordered_json payload) {
    if (url.empty() || key.empty()) co_return false;
    std::string target = std::move(url);
    target += "/rest/v1/savings_entries?on_conflict=anon_id";
    net::Request request = net::Request::post(target);
    // The body first: it sets "Content-Type", the first of the four headers.
    request.json_body(payload);
    request.header("apikey", key).header("Authorization", "Bearer " + key).header("Prefer", "resolution=merge-duplicates");
    // Only the status matters: the reply is dropped once its head has arrived.
    auto reply = co_await net::open(std::move(request));
    if (!reply) co_return unexpected("Supabase POST failed: " + reply.error().message);
    co_return reply->success();
}

}  // namespace zefo::bridge
