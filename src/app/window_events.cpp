/*
 * Handles main-window events. A close request hides the window and cancels the close, while a
 * resize or focus works out again whether the web content counts as visible. Every visibility
 * change goes through apply_webview_visibility, which queues it onto the event-loop thread.
 */
#include "app/window_events.hpp"

namespace zefo::app {

void apply_webview_visibility(const desktop::AppHandle& app, const desktop::Window& window, bool visible) {
    if (!window.exists()) return;
    // Queued to the event-loop thread, so it runs after the event handler
    // that asked for it has returned.
    app.run_on_main([window, visible] { (void)window.set_webview_visible(visible); });
}

bool content_should_be_visible(const desktop::Window& window) {
    auto visible = window.is_visible();
    // An empty optional means the query failed and counts as visible; only a definite false hides
    // the content.
    if (visible && !*visible) return false;
    auto minimized = window.is_minimized();
    return !(minimized && *minimized);
}

void on_main_window_event(const desktop::AppHandle& app, const desktop::Window& window, desktop::WindowEvent& event) {
    // Events from any other window return here untouched.
    if (window.label() != kMainWindow) return;
    using Kind = desktop::WindowEvent::Kind;
    switch (event.kind) {
        case Kind::CloseRequested:
            (void)window.hide();
            // Without this the window would be destroyed instead of only hidden.
            event.prevent_close();
            apply_webview_visibility(app, window, false);
            break;
        case Kind::Resized:
        case Kind::Focused:
            apply_webview_visibility(app, window, content_should_be_visible(window));
            break;
        default:
            break;
    }
}

}  // namespace zefo::app
