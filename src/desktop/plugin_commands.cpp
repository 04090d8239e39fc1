#include "desktop/app.hpp"

namespace zefo::desktop {

CommandHandler answer_commands(PluginCommands commands) {
    return [commands = std::move(commands)](const Invoke& call) {
        auto it = commands.find(call.command());
        if (it == commands.end()) return false;
        call.answer(it->second(call));
        return true;
    };
}

}  // namespace zefo::desktop
