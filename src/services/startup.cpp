#include "services/startup.hpp"

#include <cmath>

#include "models/model_plan.hpp"
#include "platform/os.hpp"
#include "services/ports.hpp"
#include "services/startup_texts.hpp"
#include "services/stop.hpp"
#include "state/backend_manager.hpp"
#include "state/backend_port.hpp"
#include "state/inference_config.hpp"
#include "state/private_mode.hpp"

namespace zefo::services {

bool child_running(std::optional<platform::Child>& child) {
    return child && child->try_wait().is_running();
}

rt::Task<void> update_status(const state::SharedSetupStatus& status, std::function<void(state::SetupStatus&)> fn) {
    auto s = co_await status.lock();
    fn(*s);
}

rt::Task<void> fail_startup(const state::SharedSetupStatus& status, std::string text) {
    auto s = co_await status.lock();
    s->error = std::move(text);
}

rt::Task<bool> move_to_free_backend_port(const state::SharedSetupStatus& status, const StartupOptions& o,
                                         std::span<const std::uint16_t> excluded) {
    const std::vector<std::uint16_t> skip(excluded.begin(), excluded.end());
    const auto port = find_free_port_in(o.first_backend_port, o.last_backend_port, skip);
    if (!port) {
        std::string text = no_free_port_message(o.first_backend_port, o.last_backend_port);
        co_await fail_startup(status, std::move(text));
        co_return false;
    }
    state::set_backend_port(*port, o.events.get());
    co_return true;
}

namespace {

double measured_memory_gb(const StartupOptions& o) {
    std::optional<double> gb;
    if (o.memory_gb) {
        gb = o.memory_gb();
    } else if (auto bytes = platform::installed_memory_bytes(); bytes && *bytes != 0) {
        gb = static_cast<double>(*bytes) / 1073741824.0;
    }
    return gb && *gb > 0.0 && std::isfinite(*gb) ? *gb : 8.0;
}

std::optional<std::filesystem::path> installed_backend(const StartupOptions& o) {
    return o.installed_backend ? o.installed_backend() : state::installed_backend_path();
}

// Step 2: stale service processes of this installation that hold our ports.
rt::Task<void> clean_up_stale_processes(const state::SharedBackendManager& manager, const StartupOptions& o) {
    bool engine_alive = false;
    std::vector<std::uint32_t> keep;
    {
        auto m = co_await manager.lock();
        engine_alive = child_running(m->engine_child);
        keep = managed_child_ids(*m);
    }
    // What services of ended runs left behind goes whether or not it holds a
    // port: it is of no use without them (named step: see runtime.hpp).
    rt::Task<std::size_t> leftovers = rt::run_blocking([] { return kill_processes_of_ended_runs(); });
    (void)co_await std::move(leftovers);
    if (port_is_free(o.first_backend_port) && (engine_alive || port_is_free(o.engine_port))) co_return;
    auto cleanup = o.cleanup;
    if (!cleanup.ports) {
        std::vector<std::uint16_t> ports{o.engine_port};
        for (unsigned p = o.first_backend_port; p <= o.last_backend_port; ++p) ports.push_back(static_cast<std::uint16_t>(p));
        cleanup.ports = std::move(ports);
    }
    (void)co_await run_cleanup_script(std::move(keep), std::move(cleanup));
}

}  // namespace

rt::Task<void> run_startup_sequence(state::SharedBackendManager manager, state::SharedSetupStatus status, StartupOptions o) {
    // 1. Is the backend of an earlier run still there and healthy?
    const bool reused = co_await probe_and_restart(manager, o.probe);

    // 2. Stale processes holding our ports.
    if (o.run_cleanup && !reused && installed_backend(o)) co_await clean_up_stale_processes(manager, o);

    // 3. In private mode the port is ours to choose.
    const bool is_private = o.private_mode ? *o.private_mode : state::private_mode();
    if (is_private && !reused) {
        if (!co_await move_to_free_backend_port(status, o)) co_return;
    }

    // 4. Inference source, memory and the backend's model arguments.
    const state::InferenceConfig config = co_await rt::run_blocking(state::load_inference_config);
    const double memory = measured_memory_gb(o);
    const auto plan = models::orchestrator_args(config, memory);
    co_await update_status(status, [&](state::SetupStatus& s) {
        s.source = std::string(state::inference_kind_name(config.kind));
        s.ram_gb = memory;
    });

    // 5 and 6. The model engine and the model, or the custom server.
    ModelStepInput step{config, memory, plan.local_engine, plan.model, plan.custom_server};
    std::optional<std::string> backend_model;
    if (!co_await bring_up_engine_and_model(manager, status, o, step, backend_model)) co_return;

    // 7. The backend server.
    ServerPhaseInput server{reused, is_private, plan.args, std::move(backend_model)};
    co_await run_server_phase(std::move(manager), std::move(status), o, std::move(server));
}

}  // namespace zefo::services
