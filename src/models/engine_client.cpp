/*
 * Talks to the model engine over HTTP on the loopback address: it reads the installed-model list
 * from /api/tags and deletes a model through /api/delete. The list call turns every failure into
 * an empty list. The delete call reports a transport failure and a non-success status as two
 * distinct error texts.
 */
#include "models/engine_client.hpp"

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "net/http.hpp"
#include "base/text.hpp"

namespace zefo::models {

std::string engine_base_url(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// Skips input that is not an array and items that are not objects. `model` is consulted only when
// `name` is missing altogether, so a `name` that is present but not a string (null, a number)
// drops the item. Blankness is judged after trimming, but the name is kept untrimmed, e.g. " d "
// stays " d ".
std::vector<std::string> installed_model_names(const nlohmann::json& items) {
    std::vector<std::string> names;
    if (!items.is_array()) return names;
    for (const auto& item : items) {
        if (!item.is_object()) continue;
        auto it = item.find("name");
        if (it == item.end()) it = item.find("model");
        if (it == item.end() || !it->is_string()) continue;
        const auto& name = it->get_ref<const std::string&>();
        if (trim_unicode_ws(name).empty()) continue;
        names.push_back(name);
    }
    return names;
}

rt::Task<std::vector<std::string>> list_installed_models(std::uint16_t port,
                                                         std::chrono::milliseconds timeout) {
    auto reply = co_await net::send(net::Request::get(engine_base_url(port) + "/api/tags").timeout(timeout));
    // No reply at all (no engine, time-out) gives the empty list.
    if (!reply) co_return std::vector<std::string>{};
    // The status is not looked at: any JSON object with a `models` array counts.
    const auto doc = parse_json(reply->body, kMaxEngineAnswerDepth);
    if (!doc || !doc->is_object()) co_return std::vector<std::string>{};
    const auto models = doc->find("models");
    if (models == doc->end() || !models->is_array()) co_return std::vector<std::string>{};
    co_return installed_model_names(*models);
}

rt::Task<Expected<nlohmann::ordered_json>> delete_ollama_model(std::string model_name, std::uint16_t port,
                                                               std::chrono::milliseconds timeout) {
    nlohmann::ordered_json body;
    body["name"] = model_name;
    auto request = net::Request::del(engine_base_url(port) + "/api/delete");
    request.json_body(body).timeout(timeout);
    auto reply = co_await net::send(std::move(request));
    if (!reply) co_return unexpected("Delete failed: " + reply.error().message);
    // The reply body is never read; only transport success and the status decide the outcome.
    if (!reply->success()) co_return unexpected("Delete returned status " + net::status_text(reply->status));
    // The answer is built from the requested name, not from anything the engine sent.
    nlohmann::ordered_json answer;
    answer["model"] = model_name;
    answer["status"] = "deleted";
    co_return answer;
}

}  // namespace zefo::models
