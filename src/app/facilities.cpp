#include "app/facilities.hpp"

#include <cstdint>
#include <limits>
#include <string>

namespace zefo::app {

desktop::Plugin make_process_plugin(desktop::AppHandle app) {
    desktop::Plugin plugin;
    plugin.name = "process";
    plugin.invoke = [app](const desktop::Invoke& call) -> bool {
        if (call.command() == "exit") {
            auto code = desktop::Args(call).optional_i64("code");
            if (!code) return call.reject(code.error()), true;
            const std::int64_t c = code->value_or(0);
            if (c < std::numeric_limits<std::int32_t>::min() || c > std::numeric_limits<std::int32_t>::max()) {
                call.reject("invalid args `code` for command `exit`: the exit code must fit 32 bits");
                return true;
            }
            call.resolve(nullptr);
            app.exit(static_cast<int>(c));
        } else if (call.command() == "restart") {
            call.resolve(nullptr);
            app.restart();
        } else {
            return false;
        }
        return true;
    };
    return plugin;
}

desktop::Plugin make_global_shortcut_plugin() {
    desktop::Plugin plugin;
    plugin.name = "global-shortcut";
    plugin.invoke = [](const desktop::Invoke& call) -> bool {
        if (call.command() == "register") {
            call.reject("global shortcuts are not available in this build");
        } else if (call.command() == "unregister") {
            call.resolve(nullptr);
        } else {
            return false;
        }
        return true;
    };
    return plugin;
}

desktop::Plugin make_updater_plugin() {
    desktop::Plugin plugin;
    plugin.name = "updater";
    plugin.invoke = [](const desktop::Invoke& call) -> bool {
        const std::string& cmd = call.command();
        if (cmd == "check" || cmd == "download" || cmd == "install" || cmd == "download_and_install") {
            call.reject(std::string(kUpdaterUnavailable));
            return true;
        }
        return false;
    };
    return plugin;
}

}  // namespace zefo::app
