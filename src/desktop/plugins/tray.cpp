#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/common.hpp"

namespace zefo::desktop::plugins {

Plugin make_tray_plugin() {
    Plugin plugin;
    plugin.name = "tray";
    plugin.invoke = [](const Invoke& call) -> bool {
        const std::string& cmd = call.command();
        // Template icons are macOS's monochrome menu-bar images; the
        // indicator protocol always opens the menu on a click, so there is
        // no left-click choice to make.
        if (cmd == "set_icon_as_template" || cmd == "set_icon_with_as_template" ||
            cmd == "set_show_menu_on_left_click")
            return call.reject(not_supported(call)), true;
        return false;
    };
    return plugin;
}

}  // namespace zefo::desktop::plugins
