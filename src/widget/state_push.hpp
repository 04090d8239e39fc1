// Telling the widget page the backend's port and key and the widget's look
// after it has booted: the state push, the refresh after a port change or a
// start-up that reached "ready", and the look alone after `widget_look`.
//
// Lock order: widget_push_lock, then SetupStatus (held only to compare the
// phase). The push waits for SetupStatus in a blocking way, so it runs only
// on widget worker threads, never on the event loop or the runtime.
#pragma once

#include <string>

#include "desktop/app.hpp"
#include "desktop/window.hpp"
#include "state/setup_status.hpp"

namespace zefo::widget {

// The key the page is given. Outside private mode it is the configured key
// (possibly empty). In private mode it is given only when `status` is given
// and its phase is exactly "ready"; the boot form only tries the SetupStatus
// lock (busy gives ""), the push form waits for it.
enum class KeyForm { Boot, Push };
std::string page_api_key(const state::SharedSetupStatus* status, KeyForm form);

// Under widget_push_lock: the server call, then the look script read afresh
// from widget.json. Each evaluation's failure is ignored.
void push_widget_state(const desktop::Window& window, const state::SharedSetupStatus* status);
// push_widget_state on the window "widget" when it exists.
void refresh_widget_accent(const desktop::AppHandle& app);
// The look script alone in the window "widget" when it exists; no lock.
void apply_widget_look_to_window(const desktop::AppHandle& app);

}  // namespace zefo::widget
