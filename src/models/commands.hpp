// The local models' commands for the interface, both tasks:
//   `pull_ollama_model` {modelName}: the disk test, then the download;
//     {"model","status":"ok"}, or the disk message / "Failed to pull {}: {}".
//   `delete_ollama_model` {modelName}: {"model","status":"deleted"}, or
//     "Delete failed: {}" / "Delete returned status {}".
#pragma once

#include "commands/command_table.hpp"

namespace zefo::models {

void add_models_commands(commands::CommandTable& table);

}  // namespace zefo::models
