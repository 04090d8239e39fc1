#include "bridge/inference_source.hpp"

#include <utility>

#include "base/text.hpp"
#include "bridge/backend_requests.hpp"
#include "bridge/cloud_key_commands.hpp"
#include "bridge/cloud_key_store.hpp"
#include "state/inference_config.hpp"

namespace zefo::bridge {

namespace {

std::optional<std::string> non_empty(std::optional<std::string> s) {
    if (s && s->empty()) return std::nullopt;
    return s;
}

}  // namespace

nlohmann::ordered_json inference_source_json() {
    return state::serialize_inference_config(state::load_inference_config());
}

rt::Task<Expected<void>> set_inference_source(InferenceSourceChoice choice) {
    state::InferenceConfig config;
    if (choice.kind == "ollama") config.kind = state::InferenceKind::Ollama;
    else if (choice.kind == "custom") config.kind = state::InferenceKind::Custom;
    else co_return unexpected("Unknown inference source kind: " + quoted_string(choice.kind));

    config.model = non_empty(std::move(choice.model));
    if (choice.host) config.host = non_empty(normalize_server_url(*choice.host));
    config.engine = non_empty(std::move(choice.engine));

    if (config.kind == state::InferenceKind::Custom) {
        if (!config.host) co_return unexpected(std::string("A server URL is required for a custom endpoint."));
        if (!config.model) co_return unexpected(std::string("A model name is required for a custom endpoint."));
        if (choice.api_key && !choice.api_key->empty()) {
            const std::string key_name = custom_key_name(config.engine.value_or("lmstudio"));
            auto pushed = co_await push_cloud_keys(key_name, *choice.api_key);
            if (!pushed) co_return unexpected("Could not store the API key: " + pushed.error().message);
        }
    }
    // The write waits for the disk to flush it: off the runtime's threads.
    auto save = [config] { return state::save_inference_config(config); };
    Expected<void> ok = co_await rt::run_blocking(std::move(save));
    co_return ok;
}

}  // namespace zefo::bridge
