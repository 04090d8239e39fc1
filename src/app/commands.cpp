#include "app/commands.hpp"

#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include "models/engine_client.hpp"
#include "models/pull.hpp"
#include "state/backend_port.hpp"

namespace zefo::app {

namespace {

using nlohmann::json;

// A body that produced JSON text.
Answer from_json_text(const std::string& text) {
    auto value = nlohmann::ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("Invalid response: not JSON");
    return value;
}

// --- Bodies ----------------------------------------------------------------

Answer get_api_base_command(const desktop::AppHandle&, const desktop::Invoke&) { return json(api_base()); }

// A body's Expected JSON text as an answer.
Answer from_outcome(const Expected<std::string>& outcome) {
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
