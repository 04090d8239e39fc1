#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/common.hpp"

namespace zefo::desktop::plugins {

Plugin make_menu_plugin() {
    Plugin plugin;
    plugin.name = "menu";
    plugin.invoke = [](const Invoke& call) -> bool {
        const std::string& cmd = call.command();
        // The help and window menus of macOS's shared application menu bar.
        if (cmd == "set_as_help_menu_for_nsapp" || cmd == "set_as_windows_menu_for_nsapp")
            return call.reject(not_supported(call)), true;
        return false;
    };
    return plugin;
}

}  // namespace zefo::desktop::plugins
