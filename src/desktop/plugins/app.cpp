/*
 * Builds the "app" plugin. Fixed package facts are answered from a copy of PackageInfo, and a
 * listener registry hands out numeric ids. Both listener commands capture the same mutex-guarded
 * Listeners record, so ids stay unique across concurrent calls and an id can be removed only once.
 */
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"

namespace zefo::desktop::plugins {

// Each call makes its own Listeners record, so two app plugins never share ids.
Plugin make_app_plugin(PackageInfo info) {
    // Listener ids handed out for app events; "remove_listener" frees one.
    struct Listeners {
        std::mutex mu;
        // Ids start at 1 and only grow; a removed id is not handed out again by the next register.
        std::uint32_t next = 1;
        std::set<std::uint32_t> live;
    };
    auto listeners = std::make_shared<Listeners>();
    PluginCommands commands;
    const std::pair<const char*, std::string> facts[] = {{"identifier", info.identifier},
                                                         {"name", info.name},
                                                         {"version", info.version},
                                                         {"desktop_version", info.framework_version},
                                                         {"bundle_type", info.bundle_type}};
    // Each lambda captures its fact's text by value, so the answers do not depend on `info`
    // outliving the plugin.
    for (const auto& fact : facts) commands[fact.first] = [value = fact.second](const Invoke&) -> Answer { return value; };
    commands["supports_multiple_windows"] = [](const Invoke&) -> Answer { return true; };
    commands["register_listener"] = [listeners](const Invoke& call) -> Answer {
        // `event` is only checked to be a text; it is not stored, and an id is not tied to any
        // event.
        ZEFO_TRY(Args(call).text("event"));
        std::lock_guard lock(listeners->mu);
        // At most 1024 ids can be live: with 1024 registered and none removed, the next register
        // fails; removing one frees a slot again.
        if (listeners->live.size() >= 1024)
            return fail("invalid args `event` for command `register_listener`: too many listeners");
        const std::uint32_t id = listeners->next++;
        listeners->live.insert(id);
        return id;
    };
    commands["remove_listener"] = [listeners](const Invoke& call) -> Answer {
        Args args(call);
        ZEFO_TRY(args.text("event"));
        ZEFO_TRY(const std::uint32_t id, args.u32("id"));
        std::lock_guard lock(listeners->mu);
        // erase returns 0 for an id that was never handed out or was already removed, so removing
        // the same id twice fails the second time.
        if (listeners->live.erase(id) == 0)
            return fail("invalid args `id` for command `remove_listener`: no listener " + std::to_string(id));
        return nullptr;
    };
    return command_plugin("app", std::move(commands));
}

}  // namespace zefo::desktop::plugins
