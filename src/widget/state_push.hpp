// Telling the widget page the backend's port and key and the widget's look
// after it has booted: the state push, the refresh after a port change or a
// start-up that reached "ready", and the look alone after `widget_look`.
//
// Lock order: widget_push_lock, then SetupStatus (held only to compare the
// phase). The push waits for SetupStatus in a blocking way, so it runs only
// on widget worker threads, never on the event loop or the runtime.
#pragma once

#include <string>

#include "desktop/window.hpp"

namespace zefo::widget {

// The key the page is given. Outside private mode it is the configured key
// (possibly empty). In private mode it is given only when the application
// handle is set, SetupStatus is managed and its phase is exactly "ready";
// the boot form only tries the SetupStatus lock (busy gives ""), the push
// form waits for it.
enum class KeyForm { Boot, Push };
std::string page_api_key(KeyForm form);

// Under widget_push_lock: the server call, then the look script read afresh
// from widget.json. Each evaluation's failure is ignored.
void push_widget_state(const desktop::Window& window);
// push_widget_state on the window "widget" when it exists.
void refresh_widget_accent();
// The look script alone in the window "widget" when it exists; no lock.
void apply_widget_look_to_window();

// refresh_widget_accent on a worker thread of its own (after a port change
// and after a start-up run that ended "ready").
void start_accent_refresh_worker();

}  // namespace zefo::widget
