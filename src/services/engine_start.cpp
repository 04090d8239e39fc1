// Steps 5 and 6 of the start-up sequence: the model engine and the chat
// model, or the user's custom inference server.
#include "services/startup.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "models/catalogue.hpp"
#include "models/default_model.hpp"
#include "models/engine_client.hpp"
#include "net/http.hpp"
#include "services/executable_lookup.hpp"
#include "services/startup_texts.hpp"
#include "state/backend_manager.hpp"
#include "state/data_home.hpp"
#include "state/inference_config.hpp"
#include "state/private_mode.hpp"

namespace zefo::services {

namespace {

std::string engine_host(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Starts `ollama serve` unless our own engine child still runs; a failed
// start is not reported: the wait for the engine's API decides.
rt::Task<void> start_engine_unless_running(const state::SharedBackendManager& manager, const StartupOptions& o) {
    {
        auto m = co_await manager.lock();
        if (child_running(m->engine_child)) co_return;
    }
    // The lookup probes files beside us, in the home folder and along PATH:
    // off the runtime's threads, as a slow file system may keep it waiting.
    std::function<std::string(const std::string&)> find = o.find_engine;
    auto look_up = [find] {
        std::string found = find ? find("ollama") : find_executable("ollama");
        check_llama_server(found);
        return found;
    };
    const std::string exe = co_await rt::run_blocking(std::move(look_up));
    platform::SpawnOptions spawn;
    spawn.program = exe;
    spawn.args = {"serve"};
    spawn.env = o.engine_env;
    spawn.env.emplace_back("OLLAMA_HOST", engine_host(o.engine_port));
    spawn.env.emplace_back("OLLAMA_KEEP_ALIVE", "30m");
    spawn.stdout_mode = platform::OutputMode::Discard;
    spawn.stderr_mode = platform::OutputMode::Discard;
    spawn.end_with_parent = true;  // a killed shell leaves no service behind
    spawn.group_ends_with_child = true;  // a killed service leaves no helper behind
    spawn.guarded = true;                // nor does a killed shell
    auto child = platform::spawn(spawn);
    if (!child) co_return;
    auto m = co_await manager.lock();
    m->engine_child = std::move(*child);  // a previous handle is released, its process left alone
}

// Step 5b: any HTTP answer of the custom server counts as reached.
rt::Task<bool> reach_custom_server(const std::string& host, const StartupOptions& o) {
    if (host.empty()) co_return false;
    std::string base = host;
    while (!base.empty() && base.back() == '/') base.pop_back();
    const std::string url = base + "/v1/models";
    const auto deadline = std::chrono::steady_clock::now() + o.custom_deadline;
    while (std::chrono::steady_clock::now() < deadline) {
        // Any status line counts; the body is never read.
        auto reply = co_await net::open(net::Request::get(url).timeout(o.custom_request_timeout));
        if (reply) co_return true;
        co_await rt::sleep(o.custom_pause);
    }
    co_return false;
}

rt::Task<bool> bring_up_custom_server(const state::SharedSetupStatus& status, const StartupOptions& o,
                                      const ModelStepInput& in) {
    const std::string host = in.custom_server ? in.custom_server->second : std::string();
    co_await update_status(status, [&](state::SetupStatus& s) {
        s.phase = "model";
        s.detail = connecting_detail(host);
    });
    if (!co_await reach_custom_server(host, o)) {
        std::string text = custom_server_unreachable_message(host);
        co_await fail_startup(status, std::move(text));
        co_return false;
    }
    if (in.custom_server) {
        // config.toml is written and flushed off the runtime's threads.
        auto record = [server = *in.custom_server] { return state::set_engine_host(server.first, server.second); };
        const Expected<void> saved = co_await rt::run_blocking(std::move(record));
        if (!saved) {
            std::string text = custom_server_save_failed_message(saved.error().message);
            co_await fail_startup(status, std::move(text));
            co_return false;
        }
    }
    co_await update_status(status, [](state::SetupStatus& s) {
        s.ollama_ready = true;
        s.model_ready = true;
        s.detail = "Conectado ao seu servidor de IA.";
    });
    co_return true;
}

}  // namespace

rt::Task<bool> bring_up_engine_and_model(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                         const StartupOptions& o, const ModelStepInput& in,
                                         std::optional<std::string>& backend_model) {
    if (!in.local_engine) {
        const bool reached = co_await bring_up_custom_server(status, o, in);
        co_return reached;
    }

    // 5a. The model engine.
    co_await update_status(status, [](state::SetupStatus& s) {
        s.phase = "ollama";
        s.detail = "Iniciando o motor de IA...";
    });
    co_await start_engine_unless_running(manager, o);
    const std::string tags_url = models::engine_base_url(o.engine_port) + "/api/tags";
    if (!co_await wait_until_healthy(tags_url, o.engine_wait)) {
        const bool installed = o.installed_backend ? o.installed_backend().has_value()
                                                   : state::installed_backend_path().has_value();
        std::string text = ollama_missing_message();
        if (installed) text = engine_not_started_message();
        co_await fail_startup(status, std::move(text));
        co_return false;
    }
    co_await update_status(status, [](state::SetupStatus& s) {
        s.ollama_ready = true;
        s.detail = "Motor de IA pronto.";
    });

    // 6. The model.
    const std::string wanted = in.wanted_model.value_or("");
    co_await update_status(status, [&](state::SetupStatus& s) {
        s.phase = "model";
        s.detail = fmt::format("Procurando o modelo {}...", escape_for_message(wanted));
        s.model = wanted;
    });
    const auto installed = co_await models::list_installed_models(o.engine_port);
    const auto found = models::is_automatic_model(in.config.model) ? models::find_model_in_list(installed, wanted)
                                                                   : models::find_installed_model(wanted, installed);
    if (found) {
        if (models::should_persist_model(in.config.model, wanted, *found)) {
            auto saved = in.config;
            saved.model = *found;
            auto save = [saved] { return state::save_inference_config(saved); };
            (void)co_await rt::run_blocking(std::move(save));  // a failed save is not reported
        }
        backend_model = *found;
        co_await update_status(status, [&](state::SetupStatus& s) {
            s.model = *found;
            s.model_ready = true;
            s.detail = "Modelo pronto.";
        });
    } else {
        auto pull = o.pull;
        pull.port = o.engine_port;
        models::spawn_model_download_once(wanted, in.config, in.memory_gb, status, std::move(pull));
    }
    co_return true;
}

}  // namespace zefo::services
