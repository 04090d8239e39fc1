#include "app/facilities.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "updater/plugin.hpp"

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

namespace {

updater::Settings updater_settings() {
    updater::Settings base;
    base.current_version = std::string(config::kVersion);
    base.size_limit = config::build::updater_size_limit;
    base.install_command.clear();
    std::string_view lines = config::build::updater_install_command;
    while (!lines.empty()) {
        auto nl = lines.find('\n');
        base.install_command.emplace_back(lines.substr(0, nl));
        if (nl == std::string_view::npos) break;
        lines.remove_prefix(nl + 1);
    }
    return base;
}

}  // namespace

desktop::Plugin make_updater_plugin() {
    auto settings = config::plugin_settings();
    auto read = updater::read_settings(settings["updater"], updater_settings());
    if (read) return updater::make_plugin(std::move(*read));
    // Settings that cannot be read make every command fail with the reason.
    desktop::Plugin refusing;
    refusing.name = "updater";
    refusing.invoke = [why = read.error()](const desktop::Invoke& call) -> bool {
        const std::string& cmd = call.command();
        if (cmd != "check" && cmd != "download" && cmd != "install" && cmd != "download_and_install") return false;
        call.reject(why);
        return true;
    };
    return refusing;
}

}  // namespace zefo::app
