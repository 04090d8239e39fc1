/*
 * Keeps a name-to-body map and routes each framework call to one entry. A synchronous body is
 * answered inside dispatch. An asynchronous one is wrapped in a task, and that task is handed to
 * the runtime with the call's responder; the responder answers when the task ends.
 */
#include "commands/command_table.hpp"

#include <utility>

#include "desktop/on_runtime.hpp"

namespace zefo::commands {

namespace {

// The body runs inside the task, so all of it (its synchronous start too)
// runs on the runtime.
rt::Task<Answer> run_async_command(AsyncCommand body, desktop::AppHandle app, desktop::Invoke call) {
    Answer answer = co_await body(std::move(app), call);
    co_return answer;
}

}  // namespace

CommandTable::CommandTable(desktop::AppHandle app) : app_(std::move(app)) {}

void CommandTable::add_sync(std::string name, SyncCommand body) {
    // Assigning through operator[] replaces any earlier entry of the same name, whether it was
    // sync or async.
    entries_[std::move(name)] = Entry{std::move(body), {}};
}

void CommandTable::add_async(std::string name, AsyncCommand body) {
    entries_[std::move(name)] = Entry{{}, std::move(body)};
}

bool CommandTable::contains(std::string_view name) const { return entries_.find(name) != entries_.end(); }

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, entry] : entries_) out.push_back(name);
    return out;
}

bool CommandTable::dispatch(const desktop::Invoke& call) const {
    if (!call.plugin().empty()) return false;
    auto it = entries_.find(call.command());
    if (it == entries_.end()) return false;
    const Entry& entry = it->second;
    if (entry.sync) {
        call.answer(entry.sync(app_, call));
    } else {
        // The body is copied into the task's parameter, so the task holds no reference to the
        // table's entry once dispatch returns.
        desktop::on_runtime(run_async_command(entry.async, app_, call))(call.responder());
    }
    return true;
}

}  // namespace zefo::commands
