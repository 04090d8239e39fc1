#include "bridge/support.hpp"

#include <limits>
#include <utility>

namespace zefo::bridge {

rt::Task<SupportOutcome> support_thread(SupportSettings settings, std::optional<std::int64_t> after,
                                        std::optional<bool> mark_read) {
    auto body = co_await rt::run_blocking(installation_identity);  // a file of the data home
    if (!body) co_return body;
    if (after) (*body)["after"] = *after;
    (*body)["mark_read"] = mark_read.value_or(false);
    co_return co_await support_request(std::move(settings), "/v1/support/thread", std::move(*body));
}

rt::Task<SupportOutcome> post_support_message(SupportSettings settings, std::string text) {
    auto body = co_await rt::run_blocking(installation_identity);  // a file of the data home
    if (!body) co_return body;
    (*body)["body"] = std::move(text);
    co_return co_await support_request(std::move(settings), "/v1/support/messages", std::move(*body));
}

nlohmann::ordered_json ordered_at_of(const nlohmann::ordered_json& reply) {
    if (!reply.is_object()) return nullptr;
    auto it = reply.find("ordered_at");
    if (it == reply.end()) return nullptr;
    // The parser keeps integers apart from numbers with a fraction or an
    // exponent (1.0 and 1e9 are floats); integers beyond 64 bits become floats too.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto n = it->get<std::uint64_t>();
        if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(n);
    }
    return nullptr;
}

rt::Task<SupportOutcome> update_order(SupportSettings settings) {
    auto body = co_await rt::run_blocking(installation_identity);  // a file of the data home
    if (!body) co_return body;
    auto reply = co_await support_request(std::move(settings), "/v1/update-order", std::move(*body));
    if (!reply) co_return reply;
    co_return ordered_at_of(*reply);
}

}  // namespace zefo::bridge
