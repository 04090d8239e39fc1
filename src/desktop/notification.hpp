#pragma once
// Desktop notifications (libnotify over D-Bus). The toolkit stays inside this
// layer; callers pass plain texts.

#include <string>

#include "base/expected.hpp"

namespace zefo::desktop {

// Shows one notification with a title and a body (the body may be empty).
// Blocks on D-Bus: call it off the event-loop thread. Usable from any thread;
// fails with the notification service's error text when no service takes it.
Expected<void> show_notification(const std::string& title, const std::string& body);

}  // namespace zefo::desktop
