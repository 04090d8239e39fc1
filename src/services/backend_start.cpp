// The server phase of the start-up sequence: keep our backend, adopt a
// server that already answers on the port, or start the backend and wait
// until it answers.
#include <cstdio>

#include <fmt/format.h>

#include "base/text.hpp"
#include "net/http.hpp"
#include "services/launch_command.hpp"
#include "services/output_tail.hpp"
#include "services/ports.hpp"
#include "services/startup.hpp"
#include "services/startup_texts.hpp"
#include "state/backend_manager.hpp"
#include "state/backend_port.hpp"
#include "state/data_home.hpp"
#include "state/output_tail.hpp"
#include "state/private_mode.hpp"

namespace zefo::services {

namespace {

using Kind = ReadinessOutcome::Kind;

std::uint16_t current_port() { return state::backend_port().load(); }

rt::Task<void> mark_ready(const state::SharedSetupStatus& status, std::string detail, bool engine_flag) {
    co_await update_status(status, [&](state::SetupStatus& s) {
        s.phase = "ready";
        s.detail = std::move(detail);
        if (engine_flag) s.ollama_ready = true;
        s.server_ready = true;
    });
}

// The environment added to the backend's: test additions, the stored cloud
// keys in name order, then the private key.
rt::Task<EnvPairs> backend_environment(const StartupOptions& o, bool is_private) {
    EnvPairs env = o.backend_env;
    // The key store may wait on the desktop's secret service: keep it off the
    // runtime's threads.
    EnvPairs keys;
    if (o.cloud_keys) {
        std::function<EnvPairs()> read_keys = o.cloud_keys;
        keys = co_await rt::run_blocking(std::move(read_keys));
    }
    for (auto& kv : keys) env.push_back(std::move(kv));
    if (is_private) {
        for (auto& kv : backend_env(state::generated_api_key())) env.push_back(std::move(kv));
    }
    co_return env;
}

enum class ProbeResult { Nobody, Adopted, Failed };

// Larger bodies are not shown to anyone.
constexpr std::size_t kMaxShownBody = 1u << 20;

// The rest of a reply's body; a body that cannot be read whole (a broken
// transfer, the request's time-out, more than kMaxShownBody) counts as empty.
rt::Task<std::string> read_whole_body(net::Reply& reply) {
    std::string body;
    for (;;) {
        auto chunk = co_await reply.next_chunk();
        if (!chunk) co_return std::string();
        if (chunk->empty()) co_return body;
        body += *chunk;
        if (body.size() > kMaxShownBody) co_return std::string();
    }
}

// Outside private mode: is a server already answering on the port?
rt::Task<ProbeResult> probe_foreign_server(const state::SharedSetupStatus& status, const StartupOptions& o) {
    // Only the status lines matter: each reply is dropped unread, so a
    // server whose body is slow (or never ends) still counts as answering.
    int first_status = 0;
    {
        auto first = co_await net::open(net::Request::get(backend_health_url()).timeout(o.probe_request_timeout));
        if (!first) co_return ProbeResult::Nobody;
        first_status = first->status;
    }
    if (first_status >= 200 && first_status <= 299) {
        co_await rt::sleep(o.probe_pause);
        bool second_ok = false;
        {
            auto second = co_await net::open(net::Request::get(backend_health_url()).timeout(o.probe_request_timeout));
            second_ok = second && second->success();
        }
        if (second_ok) {
            std::string detail = fmt::format("Conectado ao servidor que já estava aberto na porta {}.",
                                      std::to_string(current_port()));
            co_await mark_ready(status, std::move(detail), true);
            co_return ProbeResult::Adopted;
        }
        co_return ProbeResult::Nobody;
    }
    if (first_status == 503) {
        std::string text = foreign_server_not_ready_message(current_port());
        co_await fail_startup(status, std::move(text));
    } else {
        std::string text = foreign_server_message(current_port(), first_status);
        co_await fail_startup(status, std::move(text));
    }
    co_return ProbeResult::Failed;
}

}  // namespace

rt::Task<ReadinessOutcome> wait_backend_ready(std::string url, state::SharedBackendManager manager,
                                              std::chrono::milliseconds limit,
                                              std::chrono::milliseconds request_timeout,
                                              std::chrono::milliseconds exit_tail_pause) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause = kHealthFirstPause;
    for (;;) {
        std::optional<std::int32_t> exit_code;
        {
            auto m = co_await manager.lock();
            if (m->backend_child) {
                const auto st = m->backend_child->try_wait();
                if (st.has_exited()) exit_code = st.code;  // a failed query counts as running
            }
        }
        if (exit_code) {
            co_await rt::sleep(exit_tail_pause);  // let the output capture catch up
            std::string tail = co_await state::output_tail_text(manager);
            co_return ReadinessOutcome{Kind::Exited, std::move(tail), exit_code};
        }
        // The status decides; only a 503's body is read (it is shown).
        auto reply = co_await net::open(net::Request::get(url).timeout(request_timeout));
        if (reply && reply->success()) co_return ReadinessOutcome{Kind::Healthy, {}, {}};
        if (reply && reply->status == 503) {
            std::string body = co_await read_whole_body(*reply);
            ReadinessOutcome outcome;
            outcome.kind = Kind::EngineNotReady;
            outcome.text = utf8_lossy(body);
            co_return outcome;
        }
        if (std::chrono::steady_clock::now() >= deadline) co_return ReadinessOutcome{};
        co_await rt::sleep(pause);
        pause = next_health_pause(pause);
    }
}

rt::Task<void> run_server_phase(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                const StartupOptions& o, ServerPhaseInput in) {
    co_await update_status(status, [](state::SetupStatus& s) {
        s.phase = "server";
        s.detail = "Iniciando o servidor...";
    });

    // Our backend of an earlier run, when the reuse check kept it.
    bool kept = false;
    if (in.reused) kept = co_await probe_and_restart(manager, o.probe);
    if (kept) {
        std::string detail = "Tudo pronto.";
        co_await mark_ready(status, std::move(detail), true);
        co_return;
    }

    if (in.private_mode) {
        if (!port_is_free(current_port())) {
            if (!co_await move_to_free_backend_port(status, o)) co_return;
        }
    } else {
        switch (co_await probe_foreign_server(status, o)) {
            case ProbeResult::Adopted:
            case ProbeResult::Failed:
                co_return;
            case ProbeResult::Nobody:
                break;
        }
        if (auto bindable = check_port_bindable(current_port()); !bindable) {
            std::string why = std::move(bindable).error().message;
            co_await fail_startup(status, std::move(why));
            co_return;
        }
    }

    const auto installed = o.installed_backend ? o.installed_backend() : state::installed_backend_path();
    if (!installed) {
        std::string text = incomplete_install_message();
        co_await fail_startup(status, std::move(text));
        co_return;
    }
    co_await update_status(status, [](state::SetupStatus& s) { s.detail = "Iniciando o servidor..."; });

    const auto env = co_await backend_environment(o, in.private_mode);
    const std::string home = state::home_dir();
    std::vector<std::uint16_t> tried_ports;
    for (;;) {
        auto args = backend_args();
        args.insert(args.end(), in.model_args.begin(), in.model_args.end());
        if (in.backend_model && !apply_backend_model(args, *in.backend_model)) {
            const auto line = model_not_applied_warning(*in.backend_model, args);
            std::fputs(line.c_str(), stderr);
        }

        platform::SpawnOptions spawn;
        spawn.program = backend_program(*installed);
        spawn.args = std::move(args);
        spawn.env = env;
        if (!home.empty()) spawn.cwd = home;
        spawn.stdout_mode = platform::OutputMode::Discard;
        spawn.stderr_mode = platform::OutputMode::Pipe;
        spawn.end_with_parent = true;  // a killed shell leaves no service behind
        spawn.group_ends_with_child = true;  // a killed service leaves no helper behind
        spawn.guarded = true;                // nor does a killed shell

        state::LogTail tail;
        {
            auto m = co_await manager.lock();
            tail = m->log_tail;
        }
        {
            auto t = co_await tail.lock();
            t->clear();
        }

        auto child = platform::spawn(spawn);
        if (!child) {
            std::string text =
                backend_spawn_failed_message(startup_checklist_for(in.private_mode, current_port()), child.error().message);
            co_await fail_startup(status, std::move(text));
            co_return;
        }
        auto err = child->take_stderr();
        {
            auto m = co_await manager.lock();
            m->backend_child = std::move(*child);  // a previous handle is released, its process left alone
        }
        rt::spawn(capture_output_tail(std::move(err), tail));

        auto outcome = co_await wait_backend_ready(backend_health_url(), manager, o.ready_limit,
                                                   o.ready_request_timeout, o.exit_tail_pause);

        if (outcome.kind == Kind::Exited && in.private_mode && is_address_in_use_output(outcome.text) &&
            tried_ports.size() < 2) {
            tried_ports.push_back(current_port());
            if (!co_await move_to_free_backend_port(status, o, tried_ports)) co_return;
            continue;
        }

        if (outcome.kind == Kind::Healthy) {
            std::string detail = "Tudo pronto.";
            co_await mark_ready(status, std::move(detail), false);
            co_return;
        }
        const auto checklist = startup_checklist_for(in.private_mode, current_port());
        std::string text;
        if (outcome.kind == Kind::EngineNotReady) {
            text = model_not_loaded_message(outcome.text);
        } else if (outcome.kind == Kind::Exited) {
            text = backend_exited_message(outcome.exit_code, checklist, outcome.text);
        } else {
            const std::string fresh_tail = co_await state::output_tail_text(manager);
            text = backend_timed_out_message(checklist, fresh_tail);
        }
        co_await fail_startup(status, std::move(text));
        co_return;
    }
}

}  // namespace zefo::services
