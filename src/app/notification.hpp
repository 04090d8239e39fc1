// The "notification" facility: desktop notifications through libnotify.
#pragma once

#include <string>

#include "desktop/app.hpp"

namespace zefo::app {

// Shows one desktop notification with a title and a body (the body may be
// empty). Usable from any thread; fails with the notification service's error
// text when no service takes it.
desktop::Result<void> show_notification(const std::string& title, const std::string& body);

// The plugin registered as "notification": `notify` {title, body?} shows a
// notification; `is_permission_granted`, `request_permission` and
// `permission_state` report that notifications are allowed (the desktop
// asks nobody for permission).
desktop::Plugin make_notification_plugin();

}  // namespace zefo::app
