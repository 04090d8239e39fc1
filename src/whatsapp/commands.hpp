#pragma once
// The interface's commands of the WhatsApp window, both synchronous:
//   `whatsapp_open` (no arguments): shows the window, building it when
//     needed; null, or the framework's error text.
//   `whatsapp_alerts` {enabled?: boolean}: stores `alerts` when given, then
//     answers the stored state (true unless the boolean false).

#include "commands/command_table.hpp"
#include "whatsapp/context.hpp"

namespace zefo::whatsapp {

void add_whatsapp_commands(commands::CommandTable& table, SharedContext ctx);

}  // namespace zefo::whatsapp
