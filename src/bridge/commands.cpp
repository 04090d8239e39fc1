#include "bridge/commands.hpp"

#include <utility>

#include "bridge/backend_requests.hpp"
#include "bridge/cloud_key_commands.hpp"
#include "bridge/inference_source.hpp"
#include "bridge/memory_search.hpp"
#include "bridge/read_commands.hpp"
#include "bridge/savings.hpp"
#include "bridge/speech.hpp"
#include "bridge/support.hpp"
#include "bridge/support_report.hpp"
#include "config/build_settings.hpp"
#include "state/backend_manager.hpp"

namespace zefo::bridge {

namespace {

CommandAnswer from_void(const Expected<void>& outcome) {
    ZEFO_TRY(outcome);
    return nlohmann::ordered_json(nullptr);
}

BridgeBody read_body(const ReadCommand& command) {
    return [command](BridgeCall call) -> rt::Task<CommandAnswer> {
        desktop::Args args(call.command, call.args);
        ZEFO_CO_TRY(auto api_url, args.text("apiUrl"));
        std::string extra;
        if (command.extra == ReadCommand::Extra::Limit) {
            ZEFO_CO_TRY(auto limit, args.u32("limit"));
            extra = std::to_string(limit);
        } else if (command.extra == ReadCommand::Extra::TraceId) {
            ZEFO_CO_TRY(auto trace_id, args.text("traceId"));
            extra = std::move(trace_id);
        }
        std::string url = read_command_url(command, resolve_api_base(api_url), extra);
        co_return co_await fetch_backend_json(std::move(url));
    };
}

rt::Task<CommandAnswer> search_memory_body(BridgeCall call) {
    desktop::Args args(call.command, call.args);
    ZEFO_CO_TRY(auto api_url, args.text("apiUrl"));
    ZEFO_CO_TRY(auto query, args.text("query"));
    ZEFO_CO_TRY(auto top_k, args.u32("topK"));
    co_return co_await search_memory(std::move(api_url), std::move(query), top_k);
}

rt::Task<CommandAnswer> transcribe_audio_body(BridgeCall call) {
    desktop::Args args(call.command, call.args);
    ZEFO_CO_TRY(auto api_url, args.text("apiUrl"));
    ZEFO_CO_TRY(auto audio, args.bytes("audioData"));
    ZEFO_CO_TRY(auto filename, args.text("filename"));
    std::string bytes(audio.begin(), audio.end());
    audio.clear();
    audio.shrink_to_fit();
    co_return co_await transcribe_audio(std::move(api_url), std::move(bytes), std::move(filename));
}

rt::Task<CommandAnswer> submit_savings_body(BridgeCall call) {
    desktop::Args args(call.command, call.args);
    ZEFO_CO_TRY(auto url, args.text("supabaseUrl"));
    ZEFO_CO_TRY(auto key, args.text("supabaseKey"));
    ZEFO_CO_TRY(auto payload, args.value("payload"));
    nlohmann::ordered_json body = payload;
    ZEFO_CO_TRY(const bool sent, co_await submit_savings(std::move(url), std::move(key), std::move(body)));
    co_return sent;
}

rt::Task<CommandAnswer> get_cloud_key_status_body(BridgeCall) { co_return co_await cloud_key_status(); }

rt::Task<CommandAnswer> save_cloud_key_body(BridgeCall call) {
    desktop::Args args(call.command, call.args);
    ZEFO_CO_TRY(auto name, args.text("keyName"));
    ZEFO_CO_TRY(auto value, args.text("keyValue"));
    co_return from_void(co_await push_cloud_keys(std::move(name), std::move(value)));
}

rt::Task<CommandAnswer> get_inference_source_body(BridgeCall) {
    nlohmann::ordered_json source = co_await rt::run_blocking(inference_source_json);  // reads inference.json
    co_return source;
}

rt::Task<CommandAnswer> set_inference_source_body(BridgeCall call) {
    desktop::Args args(call.command, call.args);
    ZEFO_CO_TRY(auto kind, args.text("kind"));
    ZEFO_CO_TRY(auto model, args.optional_text("model"));
    ZEFO_CO_TRY(auto host, args.optional_text("host"));
    ZEFO_CO_TRY(auto engine, args.optional_text("engine"));
    ZEFO_CO_TRY(auto api_key, args.optional_text("apiKey"));
    InferenceSourceChoice choice;
    choice.kind = std::move(kind);
    choice.model = std::move(model);
    choice.host = std::move(host);
    choice.engine = std::move(engine);
    choice.api_key = std::move(api_key);
    co_return from_void(co_await set_inference_source(std::move(choice)));
}

}  // namespace

SupportSettings product_support_settings() {
    SupportSettings settings;
    settings.base_url = std::string(config::build::support_base_url);
    return settings;
}

std::vector<BridgeCommand> bridge_commands(SupportSettings support) {
    std::vector<BridgeCommand> list;
    for (const ReadCommand& command : read_commands()) list.push_back({std::string(command.name), read_body(command)});
    list.push_back({"search_memory", search_memory_body});
    list.push_back({"transcribe_audio", transcribe_audio_body});
    list.push_back({"submit_savings", submit_savings_body});
    list.push_back({"get_cloud_key_status", get_cloud_key_status_body});
    list.push_back({"save_cloud_key", save_cloud_key_body});
    list.push_back({"get_inference_source", get_inference_source_body});
    list.push_back({"set_inference_source", set_inference_source_body});
    list.push_back({"support_thread", [support](BridgeCall call) -> rt::Task<CommandAnswer> {
                        desktop::Args args(call.command, call.args);
                        ZEFO_CO_TRY(auto after, args.optional_i64("after"));
                        ZEFO_CO_TRY(auto mark_read, args.optional_bool("markRead"));
                        co_return co_await support_thread(support, after, mark_read);
                    }});
    list.push_back({"support_send", [support](BridgeCall call) -> rt::Task<CommandAnswer> {
                        desktop::Args args(call.command, call.args);
                        ZEFO_CO_TRY(auto body, args.text("body"));
                        co_return co_await post_support_message(support, std::move(body));
                    }});
    list.push_back({"update_order", [support](BridgeCall) -> rt::Task<CommandAnswer> {
                        co_return co_await update_order(support);
                    }});
    list.push_back({"support_report", [support](BridgeCall call) -> rt::Task<CommandAnswer> {
                        desktop::Args args(call.command, call.args);
                        ZEFO_CO_TRY(auto error, args.text("error"));
                        co_return co_await compose_support_report(support, std::move(call.setup_status), std::move(call.backend),
                                                                  std::move(error));
                    }});
    return list;
}

BridgeCall bridge_call(const desktop::AppHandle& app, const desktop::Invoke& call) {
    BridgeCall out;
    out.command = call.command();
    out.args = call.args();
    if (auto* status = app.state<state::SharedSetupStatus>()) out.setup_status = *status;
    if (auto* backend = app.state<state::SharedBackendManager>()) out.backend = *backend;
    return out;
}

namespace {

rt::Task<bool> report_from_widget(SupportSettings support, std::chrono::milliseconds budget, desktop::AppHandle app,
                                  std::string error) {
    std::optional<state::SharedSetupStatus> status;
    std::optional<state::SharedBackendManager> backend;
    if (auto* s = app.state<state::SharedSetupStatus>()) status = *s;
    if (auto* b = app.state<state::SharedBackendManager>()) backend = *b;
    auto report = compose_support_report(std::move(support), std::move(status), std::move(backend), std::move(error));
    // Past the budget the report is cancelled (its request with it) and counts
    // as failed, so the page hears the outcome before it gives up by itself.
    auto sent = co_await rt::with_deadline(std::move(report), budget);
    co_return sent && sent->has_value();
}

}  // namespace

std::function<rt::Task<bool>(desktop::AppHandle, std::string)> widget_support_reporter(
    SupportSettings support, std::chrono::milliseconds budget) {
    return [support = std::move(support), budget](desktop::AppHandle app, std::string error) {
        return report_from_widget(support, budget, std::move(app), std::move(error));
    };
}

rt::Task<CommandAnswer> run_bridge_body(BridgeBody body, BridgeCall call) {
    CommandAnswer answer = co_await body(std::move(call));
    co_return answer;
}

void add_bridge_commands(commands::CommandTable& table, SupportSettings support) {
    for (auto& command : bridge_commands(std::move(support))) {
        BridgeBody body = std::move(command.body);
        table.add_async(command.name, [body](desktop::AppHandle app, desktop::Invoke call) {
            return body(bridge_call(app, call));
        });
    }
}

}  // namespace zefo::bridge
