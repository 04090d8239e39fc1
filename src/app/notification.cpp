#include "app/notification.hpp"

#include "base/text.hpp"
#include "desktop/notification.hpp"
#include "desktop/on_runtime.hpp"
#include "runtime/runtime.hpp"

namespace zefo::app {

namespace {

using desktop::Answer;
using desktop::Invoke;

// The notification service is reached over D-Bus with blocking calls: they
// run on the blocking pool, never on the event-loop thread.
rt::Task<Answer> notify_task(std::string title, std::string body) {
    auto show = [&] { return desktop::show_notification(title, body); };
    ZEFO_CO_TRY(co_await rt::run_blocking(std::move(show)));
    co_return nullptr;
}

}  // namespace

desktop::Plugin make_notification_plugin() {
    desktop::PluginCommands commands;
    commands["is_permission_granted"] = [](const Invoke&) -> Answer { return true; };
    for (const char* granted : {"request_permission", "permission_state", "check_permissions"})
        commands[granted] = [](const Invoke&) -> Answer { return "granted"; };
    // Channels, scheduled and listed notifications and action types belong
    // to the phone systems' notification managers; this shell shows each
    // notification once and keeps no list of them.
    for (const char* other : {"batch", "cancel", "create_channel", "delete_channel", "get_active", "get_pending",
                              "list_channels", "register_action_types", "register_listener", "remove_active", "show"})
        commands[other] = [](const Invoke& call) -> Answer {
            return fail("the command " + quoted_name(call.command()) + " of `notification` is not supported on this platform");
        };
    desktop::LaterCommands later;
    later["notify"] = [](const Invoke& call) -> Expected<desktop::Later> {
        desktop::Args args(call);
        ZEFO_TRY(std::string title, args.text("title"));
        ZEFO_TRY(const auto body, args.optional_text("body"));
        return desktop::on_runtime(notify_task(std::move(title), body.value_or("")));
    };
    return desktop::command_plugin("notification", std::move(commands), std::move(later));
}

}  // namespace zefo::app
