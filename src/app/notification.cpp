#include "app/notification.hpp"

#include "desktop/notification.hpp"
#include "runtime/runtime.hpp"

namespace zefo::app {

namespace {

// The notification service is reached over D-Bus with blocking calls: they
// run on the blocking pool, never on the event-loop thread.
rt::Task<void> notify_task(desktop::Invoke call, std::string title, std::string body) {
    auto show = [&] { return desktop::show_notification(title, body); };
    auto shown = co_await rt::run_blocking(std::move(show));
    if (shown) call.resolve(nullptr);
    else call.reject(shown.error());
}

}  // namespace

desktop::Plugin make_notification_plugin() {
    desktop::Plugin plugin;
    plugin.name = "notification";
    plugin.invoke = [](const desktop::Invoke& call) -> bool {
        const std::string& cmd = call.command();
        if (cmd == "is_permission_granted") {
            call.resolve(true);
        } else if (cmd == "request_permission" || cmd == "permission_state") {
            call.resolve("granted");
        } else if (cmd == "notify") {
            desktop::Args args(call);
            auto title = args.text("title");
            if (!title) return call.reject(title.error()), true;
            auto body = args.optional_text("body");
            if (!body) return call.reject(body.error()), true;
            rt::spawn(notify_task(call, std::move(*title), body->value_or("")));
        } else if (cmd == "check_permissions") {
            call.resolve("granted");
        } else if (cmd == "batch" || cmd == "cancel" || cmd == "create_channel" || cmd == "delete_channel" ||
                   cmd == "get_active" || cmd == "get_pending" || cmd == "list_channels" ||
                   cmd == "register_action_types" || cmd == "register_listener" || cmd == "remove_active" ||
                   cmd == "show") {
            // Channels, scheduled and listed notifications and action types
            // belong to the phone systems' notification managers; this shell
            // shows each notification once and keeps no list of them.
            call.reject("the command `" + cmd + "` of `notification` is not supported on this platform");
        } else {
            return false;
        }
        return true;
    };
    return plugin;
}

}  // namespace zefo::app
