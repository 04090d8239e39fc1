#include "commands/command_table.hpp"

#include <exception>
#include <optional>
#include <utility>

namespace zefo::commands {

namespace {

rt::Task<void> run_async_command(AsyncCommand body, desktop::AppHandle app, desktop::Invoke call) {
    std::optional<Answer> answer;
    std::string failure;
    try {
        answer.emplace(co_await body(std::move(app), call));
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "the command failed";
    }
    if (!answer) call.reject(failure);
    else call.answer(std::move(*answer));
}

}  // namespace

CommandTable::CommandTable(desktop::AppHandle app) : app_(std::move(app)) {}

void CommandTable::add_sync(std::string name, SyncCommand body) {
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
        rt::spawn(run_async_command(entry.async, app_, call));
    }
    return true;
}

}  // namespace zefo::commands
