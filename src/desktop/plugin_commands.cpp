/*
 * Builds a plugin's command handler from two maps, one of commands answered at once and one of
 * commands answered later through a Responder, and wraps it in a named Plugin.
 */
#include "desktop/app.hpp"

namespace zefo::desktop {

// The immediate map is searched first, so a name present in both maps is answered at once.
// Returning false tells the caller that this plugin has no such command.
CommandHandler answer_commands(PluginCommands commands, LaterCommands later) {
    return [commands = std::move(commands), later = std::move(later)](const Invoke& call) {
        if (auto it = commands.find(call.command()); it != commands.end()) {
            call.answer(it->second(call));
            return true;
        }
        auto it = later.find(call.command());
        if (it == later.end()) return false;
        // A deferred command first checks the call: an error rejects it at once; otherwise the
        // returned Later takes over the call's responder.
        Expected<Later> rest = it->second(call);
        if (rest) (*rest)(call.responder());
        else call.reject(rest.error());
        return true;
    };
}

Plugin command_plugin(std::string name, PluginCommands commands, LaterCommands later) {
    Plugin plugin;
    plugin.name = std::move(name);
    plugin.invoke = answer_commands(std::move(commands), std::move(later));
    return plugin;
}

}  // namespace zefo::desktop
