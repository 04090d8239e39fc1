#include "app/commands.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "models/engine_client.hpp"
#include "models/pull.hpp"
#include "services/startup_task.hpp"
#include "state/backend_port.hpp"
#include "state/setup_status.hpp"

namespace zefo::app {

namespace {

using nlohmann::json;

// A body that produced JSON text.
Answer from_json_text(const std::string& text) {
    auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("Invalid response: not JSON");
    return value;
}

template <class T>
Expected<T> managed(const desktop::AppHandle& app, const char* what) {
    if (T* state = app.state<T>()) return *state;
    return fail(std::string("state not managed: ") + what);
}

// --- Bodies ----------------------------------------------------------------

Answer get_api_base_command(const desktop::AppHandle&, const desktop::Invoke&) { return json(api_base()); }

// Synchronous: the interface polls it twice a second, and a snapshot read
// needs no runtime task (no hop to a worker and back).
Answer get_setup_status_command(const desktop::AppHandle& app, const desktop::Invoke&) {
    auto status = managed<state::SharedSetupStatus>(app, "SetupStatus");
    if (!status) return fail(status.error());
    return from_json_text(state::get_setup_status(*status));
}

rt::Task<Answer> get_api_auth_command(desktop::AppHandle app, desktop::Invoke) {
    auto status = managed<state::SharedSetupStatus>(app, "SetupStatus");
    if (!status) co_return fail(status.error());
    co_return from_json_text(co_await state::get_api_auth(*status));
}

rt::Task<Answer> start_backend_command(desktop::AppHandle app, desktop::Invoke) {
    auto backend = managed<state::SharedBackendManager>(app, "BackendManager");
    if (!backend) co_return fail(backend.error());
    auto status = managed<state::SharedSetupStatus>(app, "SetupStatus");
    if (!status) co_return fail(status.error());
    auto events = managed<state::SharedShellEvents>(app, "ShellEvents");
    if (!events) co_return fail(events.error());
    co_return from_json_text(co_await services::start_backend(*backend, *status, *events));
}

rt::Task<Answer> stop_backend_command(desktop::AppHandle app, desktop::Invoke) {
    auto backend = managed<state::SharedBackendManager>(app, "BackendManager");
    if (!backend) co_return fail(backend.error());
    co_return from_json_text(co_await services::stop_backend(*backend));
}

// A body's Expected JSON text as an answer.
Answer from_outcome(const Expected<std::string, std::string>& outcome) {
    if (!outcome) return fail(outcome.error());
    return from_json_text(*outcome);
}

rt::Task<Answer> pull_ollama_model_command(desktop::AppHandle, desktop::Invoke call) {
    auto model = desktop::Args(call).text("modelName");
    if (!model) co_return fail(model.error());
    co_return from_outcome(co_await models::pull_ollama_model(std::move(*model)));
}

rt::Task<Answer> delete_ollama_model_command(desktop::AppHandle, desktop::Invoke call) {
    auto model = desktop::Args(call).text("modelName");
    if (!model) co_return fail(model.error());
    co_return from_outcome(co_await models::delete_ollama_model(std::move(*model)));
}

std::mutex table_mutex;
std::shared_ptr<const CommandTable> installed_table;

}  // namespace

std::string api_base() { return state::local_backend_base(state::backend_port().load()); }

CommandTable build_command_table(const desktop::AppHandle& app) {
    CommandTable table(app);
    // Application shell.
    table.add_sync("get_api_base", get_api_base_command);
    // Service supervision.
    table.add_sync("get_setup_status", get_setup_status_command);
    table.add_async("get_api_auth", get_api_auth_command);
    table.add_async("start_backend", start_backend_command);
    table.add_async("stop_backend", stop_backend_command);
    // Local models.
    table.add_async("pull_ollama_model", pull_ollama_model_command);
    table.add_async("delete_ollama_model", delete_ollama_model_command);
    return table;
}

void install_command_table(CommandTable table) {
    auto shared = std::make_shared<const CommandTable>(std::move(table));
    std::lock_guard lock(table_mutex);
    installed_table = std::move(shared);
}

bool dispatch_command(const desktop::Invoke& call) {
    std::shared_ptr<const CommandTable> table;
    {
        std::lock_guard lock(table_mutex);
        table = installed_table;
    }
    return table && table->dispatch(call);
}

}  // namespace zefo::app
