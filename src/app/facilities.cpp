/*
 * Builds the small plugins the application registers and the package facts it reports. The process
 * plugin checks its arguments when the call arrives, then resolves the page's call before asking
 * the app to exit or restart. The updater plugin reads its plugin settings over this build's
 * defaults. When that reading fails, it still registers the same four commands, and each one fails
 * with the reading's error.
 */
#include "app/facilities.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "updater/plugin.hpp"

namespace zefo::app {

desktop::plugins::PackageInfo app_package_info() {
    return {std::string(config::kIdentifier), std::string(config::kProductName), std::string(config::kVersion),
            std::string(config::kVersion), "deb"};
}

desktop::Plugin make_process_plugin(desktop::AppHandle app) {
    using desktop::Invoke;
    using desktop::Later;
    using desktop::Responder;
    // Both answer the page before the app ends or restarts.
    desktop::LaterCommands later;
    later["exit"] = [app](const Invoke& call) -> Expected<Later> {
        ZEFO_TRY(const auto code, desktop::Args(call).optional_i64("code"));
        const std::int64_t c = code.value_or(0);
        // An exit code outside the int32 range is refused before anything is done: 4294967296
        // fails here instead of wrapping in the int cast.
        if (c < std::numeric_limits<std::int32_t>::min() || c > std::numeric_limits<std::int32_t>::max())
            return fail("invalid args `code` for command `exit`: the exit code must fit 32 bits");
        return [app, c](Responder responder) {
            // Resolving first lets the page get its answer before the app ends.
            responder.resolve(nullptr);
            app.exit(static_cast<int>(c));
        };
    };
    later["restart"] = [app](const Invoke&) -> Expected<Later> {
        return [app](Responder responder) {
            responder.resolve(nullptr);
            app.restart();
        };
    };
    return desktop::command_plugin("process", {}, std::move(later));
}

updater::Settings updater_settings() {
    updater::Settings base;
    base.current_version = std::string(config::kVersion);
    base.size_limit = config::build::updater_size_limit;
    base.install_command.clear();
    std::string_view lines = config::build::updater_install_command;
    // The build's install command is split on newlines, one argument per line: "a\nb" gives
    // {"a","b"}, and a trailing newline adds no empty argument. An empty line in the middle, as in
    // "a\n\nb", is kept as an empty argument.
    while (!lines.empty()) {
        auto nl = lines.find('\n');
        base.install_command.emplace_back(lines.substr(0, nl));
        if (nl == std::string_view::npos) break;
        lines.remove_prefix(nl + 1);
    }
    return base;
}

desktop::Plugin make_updater_plugin() {
    auto settings = config::plugin_settings();
    auto read = updater::read_settings(settings["updater"], updater_settings());
    if (read) return updater::make_plugin(std::move(*read));
    // Settings that cannot be read make every command fail with the reason.
    desktop::PluginCommands commands;
    for (const char* name : {"check", "download", "install", "download_and_install"})
        commands[name] = [why = read.error()](const desktop::Invoke&) -> desktop::Answer { return unexpected(why); };
    return desktop::command_plugin("updater", std::move(commands));
}

}  // namespace zefo::app
