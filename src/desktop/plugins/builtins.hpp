#pragma once
// The framework's built-in facilities a page reaches as "plugin:NAME|CMD"
// (the access table decides which window may call what). Each maker gives
// one facility; the application registers them beside its own. Answers use
// camelCase keys, positions as {x, y} and sizes as {width, height} in
// physical pixels; argument errors read
// "invalid args `KEY` for command `CMD`: WHY".

#include <chrono>
#include <string>
#include <string_view>

#include "desktop/app.hpp"

namespace zefo::desktop::plugins {

// What "app" reports about the package.
struct PackageInfo {
    std::string identifier;         // reverse-DNS id
    std::string name;               // product name
    std::string version;            // the application's version
    std::string framework_version;  // this desktop layer's version
    std::string bundle_type;        // how the package is installed ("deb")
};

// "app": identifier, name, version, desktop_version, bundle_type,
// supports_multiple_windows, register_listener / remove_listener.
Plugin make_app_plugin(PackageInfo info);

// "path": basename, dirname, extname, is_absolute, join, normalize, resolve
// (pure operations on the text) and resolve_directory for the desktop's
// folders (XDG user dirs through GLib).
Plugin make_path_plugin(std::string app_identifier);

}  // namespace zefo::desktop::plugins

namespace zefo::desktop::plugins {

// "window": read-only queries of the calling window or of the one named by
// `label` (title, inner/outer position and size, scale factor, monitors,
// cursor position, theme, the is_* states, all windows) and
// internal_toggle_maximize. Commands of other platforms' window systems
// answer "not supported on this platform".
Plugin make_window_plugin(AppHandle app);

// "webview": get_all_webviews, webview_position and webview_size of the
// calling web view or the one named by `label`, and
// internal_toggle_devtools where the inspector is enabled.
Plugin make_webview_plugin(AppHandle app);

}  // namespace zefo::desktop::plugins

namespace zefo::desktop::plugins {

// "image": new (RGBA pixels), from_bytes (an encoded image), from_path,
// rgba and size; images live in the calling window's resource table.
Plugin make_image_plugin();

// "resources": close {rid} releases any resource of the calling window's
// table (images, menus, tray icons, the updater's handles).
Plugin make_resources_plugin();

// "menu": menus and their entries (items, check items, icon items,
// separators, submenus) kept in the calling window's resource table; popup
// over a window; clicks reach the page as "menu-event" {id}. Application
// and window menu bars answer "not supported on this platform".
Plugin make_menu_plugin(AppHandle app);

// "tray": tray icons a page makes (new, get_by_id, remove_by_id and the
// setters of icon, menu, tooltip, title, visibility and icon folder), kept
// in the calling window's resource table. macOS's template icons and the
// left-click choice answer "not supported on this platform".
Plugin make_tray_plugin();

// How long "global-shortcut" waits for the desktop portal: each D-Bus call,
// and the answer to a request (which may wait for the user in a dialog).
struct GlobalShortcutSettings {
    std::chrono::milliseconds call_timeout{5000};
    std::chrono::milliseconds response_timeout{60000};
};

// "global-shortcut": register / unregister {shortcuts: an accelerator such as
// "Ctrl+Alt+F12", or a list of them} through the desktop's GlobalShortcuts
// portal. The app keeps one portal session; a bound shortcut's presses reach
// the window that registered it as the event "global-shortcut"
// {shortcut, state: "Pressed" | "Released"}. Without the portal, or when the
// desktop refuses or does not answer in time, `register` fails with the
// reason; unregistering what is not registered answers null.
Plugin make_global_shortcut_plugin(AppHandle app, GlobalShortcutSettings settings = {});

// An accelerator ("Ctrl+Shift+A", "CommandOrControl+Space") in the portal's
// trigger form ("CTRL+SHIFT+a", "CTRL+space"): modifiers in a fixed order,
// then the XKB key name.
Expected<std::string> portal_trigger(std::string_view accelerator);

}  // namespace zefo::desktop::plugins
