#include "app/notification.hpp"

#include <mutex>

#include <libnotify/notify.h>

#include "runtime/runtime.hpp"

namespace zefo::app {

namespace {

// The notification service is reached over D-Bus with blocking calls: they
// run on the blocking pool, never on the event-loop thread.
rt::Task<void> notify_task(desktop::Invoke call, std::string title, std::string body) {
    auto shown = co_await rt::run_blocking([&] { return show_notification(title, body); });
    if (shown) call.resolve(nullptr);
    else call.reject(shown.error());
}

bool ensure_notify_init() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = notify_init("Zefo"); });
    return ok;
}

}  // namespace

desktop::Result<void> show_notification(const std::string& title, const std::string& body) {
    if (!ensure_notify_init()) return desktop::make_error("the notification service could not be set up");
    NotifyNotification* n =
        notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(n, &error);
    g_object_unref(n);
    if (!shown) {
        std::string message = error ? error->message : "the notification was not shown";
        if (error) g_error_free(error);
        return desktop::make_error(std::move(message));
    }
    return {};
}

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
        } else {
            return false;
        }
        return true;
    };
    return plugin;
}

}  // namespace zefo::app
