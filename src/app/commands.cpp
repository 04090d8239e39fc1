/*
 * Builds the shell's command table and sends page calls to the table installed last. Installing
 * moves the table into a shared pointer that is swapped under a mutex. Lookups copy that pointer
 * under the same mutex and then use their copy outside the lock. Before any install, dispatch and
 * lookup both answer false.
 */
#include "app/commands.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "state/backend_port.hpp"

namespace zefo::app {

namespace {

using nlohmann::json;

// --- Bodies ----------------------------------------------------------------

Answer get_api_base_command(const desktop::AppHandle&, const desktop::Invoke&) { return json(api_base()); }

std::mutex table_mutex;
std::shared_ptr<const CommandTable> installed_table;

}  // namespace

std::string api_base() { return state::local_backend_base(state::backend_port().load()); }

CommandTable build_command_table(const desktop::AppHandle& app) {
    CommandTable table(app);
    // Application shell.
    table.add_sync("get_api_base", get_api_base_command);
    return table;
}

void install_command_table(CommandTable table) {
    auto shared = std::make_shared<const CommandTable>(std::move(table));
    std::lock_guard lock(table_mutex);
    installed_table = std::move(shared);
}

namespace {
std::shared_ptr<const CommandTable> current_table() {
    std::lock_guard lock(table_mutex);
    return installed_table;
}
}  // namespace

bool dispatch_command(const desktop::Invoke& call) {
    // The copy keeps this table alive through the whole call, even if another install replaces it
    // meanwhile.
    const auto table = current_table();
    return table && table->dispatch(call);
}

bool has_command(std::string_view name) {
    const auto table = current_table();
    return table && table->contains(name);
}

}  // namespace zefo::app
