/*
 * Registers the service commands on a command table and turns each supervision call into the
 * table's Answer type. Each handler captures its own copies of the shared handles it needs, so
 * those handles stay alive for as long as the table holds the handler. The asynchronous handlers
 * call small coroutine helpers that await the underlying operation and then answer, with JSON null
 * for start and stop.
 */
#include "services/commands.hpp"

#include <utility>

#include "services/startup_task.hpp"
#include "state/api_auth.hpp"

namespace zefo::services {

namespace {

using commands::Answer;

rt::Task<Answer> api_auth_answer(state::SharedSetupStatus status) {
    Answer answer = co_await state::get_api_auth(std::move(status));
    co_return answer;
}

rt::Task<Answer> start_answer(state::SharedBackendManager backend, state::SharedSetupStatus status,
                              state::SharedShellEvents events) {
    co_await start_backend(std::move(backend), std::move(status), std::move(events));
    // This is only reached after start_backend's task has finished, and that task's own outcome is
    // not passed on, so the caller always gets null here.
    Answer answer = nlohmann::ordered_json(nullptr);
    co_return answer;
}

rt::Task<Answer> stop_answer(state::SharedBackendManager backend) {
    co_await stop_backend(std::move(backend));
    Answer answer = nlohmann::ordered_json(nullptr);
    co_return answer;
}

}  // namespace

void add_services_commands(commands::CommandTable& table, state::SharedBackendManager backend,
                           state::SharedSetupStatus status, state::SharedShellEvents events) {
    table.add_sync("get_setup_status", [status](const desktop::AppHandle&, const desktop::Invoke&) -> Answer {
        return state::get_setup_status(status);
    });
    table.add_async("get_api_auth",
                    [status](desktop::AppHandle, desktop::Invoke) { return api_auth_answer(status); });
    table.add_async("start_backend", [backend, status, events](desktop::AppHandle, desktop::Invoke) {
        return start_answer(backend, status, events);
    });
    table.add_async("stop_backend", [backend](desktop::AppHandle, desktop::Invoke) { return stop_answer(backend); });
}

}  // namespace zefo::services
