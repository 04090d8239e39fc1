// The application's command table: the shell's own command (the subsystems
// add theirs), and the handler that dispatches to it.
#pragma once

#include <string>

#include "commands/command_table.hpp"
#include "desktop/app.hpp"

namespace zefo::app {

using commands::Answer;
using commands::AsyncCommand;
using commands::CommandTable;
using commands::SyncCommand;

// "http://127.0.0.1:{}" with the current backend port.
std::string api_base();

// The table with the shell's own command, `get_api_base`.
CommandTable build_command_table(const desktop::AppHandle& app);

// The command handler the application installs: dispatches to the table
// built for the application by install_command_table.
void install_command_table(CommandTable table);
bool dispatch_command(const desktop::Invoke& call);
// Whether the installed table has the command.
bool has_command(std::string_view name);

}  // namespace zefo::app
