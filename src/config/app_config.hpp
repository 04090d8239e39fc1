#pragma once
// The application's configuration record: identity, the main window, the
// security settings with the content security policy, build and packaging
// settings and the plugin settings. Every value is fixed at build time;
// `app_config()` builds the record, which is read-only afterwards.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/build_settings.hpp"
#include "config/url.hpp"

namespace zefo::config {

inline constexpr std::string_view kProductName = "Zefo";
// The build's version (project(VERSION)), the package's too.
inline constexpr std::string_view kVersion = build::app_version;
inline constexpr std::string_view kIdentifier = "com.zefo.desktop";

// What a window's web view shows: an application page or an outside address.
struct WindowUrl {
    enum class Kind { App, External };
    Kind kind = Kind::App;
    std::string value = "index.html";
    friend bool operator==(const WindowUrl&, const WindowUrl&) = default;
};

enum class TitleBarStyle { Visible, Transparent, Overlay };
enum class ScrollBarStyle { Default, FluentOverlay };
enum class Theme { Light, Dark };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };
struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Color&, const Color&) = default;
};
struct LogicalPoint {
    double x = 0, y = 0;
    friend bool operator==(const LogicalPoint&, const LogicalPoint&) = default;
};
struct WindowEffects {
    std::vector<std::string> effects;
    std::optional<std::string> state;
    std::optional<double> radius;
    std::optional<Color> color;
    friend bool operator==(const WindowEffects&, const WindowEffects&) = default;
};
// Keeps a window inside the monitor: on/off, or with a margin.
using PreventOverflow = std::variant<bool, LogicalPoint>;

// One window record: its 61 settings. A default-constructed record holds the
// value each setting takes when its key is absent.
struct WindowConfig {
    std::string label = "main";
    bool create = true;
    WindowUrl url;
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool center = false;
    std::optional<double> x, y;
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<PreventOverflow> prevent_overflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    std::string title = "App";  // the framework's generic application title
    bool fullscreen = false;
    bool focus = true;
    bool focusable = true;
    bool transparent = false;
    bool maximized = false;
    bool visible = true;
    bool decorations = true;
    bool always_on_bottom = false;
    bool always_on_top = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    std::optional<std::string> window_classname;
    std::optional<Theme> theme;
    TitleBarStyle title_bar_style = TitleBarStyle::Visible;
    std::optional<LogicalPoint> traffic_light_position;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    std::optional<std::string> tabbing_identifier;
    std::optional<std::string> additional_browser_args;
    bool shadow = true;
    std::optional<WindowEffects> window_effects;
    bool incognito = false;
    std::optional<std::string> parent;
    std::optional<std::string> proxy_url;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<bool> devtools;
    std::optional<Color> background_color;
    std::optional<BackgroundThrottling> background_throttling;
    bool javascript_disabled = false;
    bool allow_link_preview = true;
    bool disable_input_accessory_view = false;
    std::optional<std::string> data_directory;
    std::optional<std::array<std::uint8_t, 16>> data_store_identifier;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
    std::optional<std::string> activity_name;
    std::optional<std::string> created_by_activity_name;
    std::optional<std::string> requested_by_scene_identifier;
    bool general_autofill_enabled = true;

    friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

// The record under its configuration keys (61 keys; absent optional values
// are null).
nlohmann::ordered_json to_json(const WindowConfig& w);

// Which directives the framework may extend before sending a page's policy:
// a flag (true: none may be changed) or a list of directive names that
// must be sent as configured.
struct CspModification {
    std::variant<bool, std::vector<std::string>> value = false;
    bool allowed(std::string_view directive) const;
};

enum class BridgePattern { Direct, Isolation };

struct SecurityConfig {
    std::optional<std::string> csp;
    std::optional<std::string> dev_csp;
    bool freeze_prototype = false;
    CspModification send_as_configured;
    std::map<std::string, std::string> headers;  // extra response headers: none
    std::vector<std::string> capabilities;       // empty: the tables are the resolved grants
    struct AssetProtocol {
        bool enabled = false;
        std::vector<std::string> scope;
    } asset_protocol;
    BridgePattern pattern = BridgePattern::Direct;
};

struct AppSettings {
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    bool tray_icon = false;        // no tray icon declared in the configuration
    bool with_global_api = false;  // no global script object in the pages
    bool macos_private_api = false;
    bool enable_gtk_app_id = false;
};

struct BuildSettings {
    Url dev_url;                  // "http://localhost:5173/", parsed
    std::string frontend_dist;    // "../dist"
};

struct BundleSettings {
    std::vector<std::string> icons;
    std::string license_file;
    std::vector<std::string> external_bin;
};

struct Config {
    std::string product_name;
    std::string version;
    std::string identifier;
    AppSettings app;
    BuildSettings build;
    BundleSettings bundle;
    std::map<std::string, nlohmann::json> plugins;  // "deep-link", "updater"
};

// The content security policy: seven directives ending in the maker's web
// origin (250 bytes + the origin).
std::string content_security_policy();

// The updater's manifest address: "https://" + update host + "/zefo/latest/latest.json".
std::string update_endpoint();

// The plugin settings map.
std::map<std::string, nlohmann::json> plugin_settings();

// The main window's record.
WindowConfig main_window_config();

// Builds the whole record. Throws std::runtime_error when a constant does
// not parse (the development server address).
Config app_config();

}  // namespace zefo::config
