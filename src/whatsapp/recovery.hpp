#pragma once
// Reloading the WhatsApp page after its web process ended.
//
// An exit of the page's process (a crash, or the system ending it for its
// memory use; not an end the app itself asked for) prints
// "[whatsapp] page process ended (render process exited); reloading" and
// reloads the page on a short-lived thread after the wait that
// `ReloadPolicy` gives (1 s, 60 s after a quick repeat, one pending reload
// at a time, no limit on their number). The policy's record is process-wide.

#include <chrono>

#include "desktop/window.hpp"

namespace zefo::whatsapp {

void on_whatsapp_process_ended(const desktop::Window& window, desktop::ProcessTermination reason);

// Schedules one reload of `window` for the exit reason text.
void schedule_whatsapp_reload(const char* reason, const desktop::Window& window);

}  // namespace zefo::whatsapp
