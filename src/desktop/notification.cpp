/*
 * Shows one desktop notification through libnotify, starting the library once per process. The
 * app's desktop entry and icon, when known, are attached so the desktop can tie the notification
 * to the app; failures come back as the service's error text.
 */
#include "desktop/notification.hpp"

#include <mutex>

#include <libnotify/notify.h>

#include "desktop/internal.hpp"

namespace zefo::desktop {

namespace {

// std::call_once runs the start-up once even when several threads arrive together; a failed start
// is remembered, so later calls fail at once and never retry.
bool ensure_notify_init() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = notify_init("Zefo"); });
    return ok;
}

}  // namespace

Expected<void> show_notification(const std::string& title, const std::string& body) {
    if (!ensure_notify_init()) return fail("the notification service could not be set up");
    // The desktop ties the notification to the app through its desktop entry
    // and shows the app's icon with it.
    const auto [entry, icon] = detail::notification_identity();
    // An empty body or icon is passed as null, so libnotify shows none rather than an empty one.
    NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(),
                                                    icon.empty() ? nullptr : icon.c_str());
    if (!entry.empty()) notify_notification_set_hint_string(n, "desktop-entry", entry.c_str());
    GError* error = nullptr;
    const gboolean shown = notify_notification_show(n, &error);
    // The notification object is released whether or not it was shown; the error text is copied
    // before the GError is freed.
    g_object_unref(n);
    if (!shown) {
        std::string message = error ? error->message : "the notification was not shown";
        if (error) g_error_free(error);
        return fail(std::move(message));
    }
    return {};
}

}  // namespace zefo::desktop
