// The "notification" facility: the page's notification commands on top of
// the framework's desktop notifications (desktop/notification.hpp).
#pragma once

#include <string>

#include "desktop/app.hpp"

namespace zefo::app {

// The plugin registered as "notification": `notify` {title, body?} shows a
// notification; `is_permission_granted`, `request_permission` and
// `permission_state` and `check_permissions` report that notifications are
// allowed; the phone-only commands (channels, batches, pending and active
// lists, action types, listeners, `show`, `cancel`) answer "not supported on
// this platform" (the desktop
// asks nobody for permission).
desktop::Plugin make_notification_plugin();

}  // namespace zefo::app
