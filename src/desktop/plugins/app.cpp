#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"

namespace zefo::desktop::plugins {

Plugin make_app_plugin(PackageInfo info) {
    // Listener ids handed out for app events; "remove_listener" frees one.
    struct Listeners {
        std::mutex mu;
        std::uint32_t next = 1;
        std::set<std::uint32_t> live;
    };
    auto listeners = std::make_shared<Listeners>();
    Plugin plugin;
    plugin.name = "app";
    plugin.invoke = [info = std::move(info), listeners](const Invoke& call) -> bool {
        const std::string& cmd = call.command();
        if (cmd == "identifier") return call.resolve(info.identifier), true;
        if (cmd == "name") return call.resolve(info.name), true;
        if (cmd == "version") return call.resolve(info.version), true;
        if (cmd == "desktop_version") return call.resolve(info.framework_version), true;
        if (cmd == "bundle_type") return call.resolve(info.bundle_type), true;
        if (cmd == "supports_multiple_windows") return call.resolve(true), true;
        Args args(call);
        if (cmd == "register_listener") {
            auto event = args.text("event");
            if (!event) return call.reject(event.error()), true;
            std::lock_guard lock(listeners->mu);
            if (listeners->live.size() >= 1024)
                return call.reject("invalid args `event` for command `register_listener`: too many listeners"), true;
            const std::uint32_t id = listeners->next++;
            listeners->live.insert(id);
            return call.resolve(id), true;
        }
        if (cmd == "remove_listener") {
            auto event = args.text("event");
            if (!event) return call.reject(event.error()), true;
            auto id = args.u32("id");
            if (!id) return call.reject(id.error()), true;
            std::lock_guard lock(listeners->mu);
            if (listeners->live.erase(*id) == 0)
                return call.reject("invalid args `id` for command `remove_listener`: no listener " +
                                   std::to_string(*id)), true;
            return call.resolve(nullptr), true;
        }
        return false;
    };
    return plugin;
}

}  // namespace zefo::desktop::plugins
