// The command table: commands by name, and where each one runs. Every
// subsystem adds its commands through a function of its own
// (add_<subsystem>_commands(table, what it needs)); src/app builds the table
// at start and installs it as the application's command handler.
//
// Synchronous commands run inside the command handler on the event-loop
// thread and are answered before it returns. Asynchronous commands run as
// one task per call on the asynchronous runtime; nothing limits, queues or
// cancels these tasks. Arguments are taken key by key before a body runs;
// the first missing or mistyped key rejects the call and the body never runs.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "desktop/app.hpp"
#include "runtime/runtime.hpp"

namespace zefo::commands {

// A command's answer: a JSON value with its keys in the order they were
// written, or an Error (its text, or the structured value sent instead);
// the same shape as a plugin command's.
using Answer = desktop::Answer;

// Bodies get the application handle (managed state, windows) and the call.
using SyncCommand = std::function<Answer(const desktop::AppHandle&, const desktop::Invoke&)>;
using AsyncCommand = std::function<rt::Task<Answer>(desktop::AppHandle, desktop::Invoke)>;

class CommandTable {
public:
    explicit CommandTable(desktop::AppHandle app);

    void add_sync(std::string name, SyncCommand body);
    void add_async(std::string name, AsyncCommand body);

    // Takes the call when its name is in the table (exact, case-sensitive),
    // and answers it; returns false otherwise without answering, so the
    // framework rejects it as a command that does not exist.
    bool dispatch(const desktop::Invoke& call) const;

    bool contains(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    struct Entry {
        SyncCommand sync;
        AsyncCommand async;
    };
    desktop::AppHandle app_;
    std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace zefo::commands
