// Events of the main window: closing only hides it (the app lives on in the
// tray), and the web content is marked visible or invisible as the window
// is hidden, minimised, resized or focused.
#pragma once

#include "desktop/app.hpp"

namespace zefo::app {

inline constexpr const char* kMainWindow = "main";

// The window-event handler of the application; acts only on window "main".
void on_main_window_event(const desktop::AppHandle& app, const desktop::Window& window, desktop::WindowEvent& event);

// Marks the web content of the window visible or invisible, queued to the
// event-loop thread of `app`; errors are dropped.
void apply_webview_visibility(const desktop::AppHandle& app, const desktop::Window& window, bool visible);

// Visible and not minimised; a question that fails counts as visible and
// not minimised.
bool content_should_be_visible(const desktop::Window& window);

}  // namespace zefo::app
