/*
 * Builds the application's fixed configuration record and writes a window record out as JSON.
 * app_config() assembles the record from main_window_config(), content_security_policy() and
 * plugin_settings(), which takes its updater address from update_endpoint(); every value comes
 * from literals or build constants. to_json() maps each window setting to its camelCase key, with
 * small helpers that turn empty optionals into null. CspModification::allowed() answers which
 * policy directives the framework may extend.
 */
#include "config/app_config.hpp"

#include <algorithm>
#include <stdexcept>

#include "config/build_settings.hpp"

namespace zefo::config {

using nlohmann::ordered_json;

namespace {

// An empty optional becomes JSON null; a set one becomes its value.
template <class T>
ordered_json opt(const std::optional<T>& v) {
    return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Four numbers in r, g, b, a order, or null when no color is set.
ordered_json color_json(const std::optional<Color>& c) {
    if (!c) return nullptr;
    return ordered_json::array({c->r, c->g, c->b, c->a});
}

// A point becomes an object with "x" and "y"; overflow margins and traffic light positions use it.
ordered_json point_json(const LogicalPoint& p) { return {{"x", p.x}, {"y", p.y}}; }

}  // namespace

ordered_json to_json(const WindowConfig& w) {
    // ordered_json keeps insertion order, so the output keys follow the order of these
    // assignments.
    ordered_json j;
    j["label"] = w.label;
    j["create"] = w.create;
    // Only the address or page is written; the App or External kind is not.
    j["url"] = w.url.value;
    j["userAgent"] = opt(w.user_agent);
    j["dragDropEnabled"] = w.drag_drop_enabled;
    j["center"] = w.center;
    j["x"] = opt(w.x);
    j["y"] = opt(w.y);
    j["width"] = w.width;
    j["height"] = w.height;
    j["minWidth"] = opt(w.min_width);
    j["minHeight"] = opt(w.min_height);
    j["maxWidth"] = opt(w.max_width);
    j["maxHeight"] = opt(w.max_height);
    // Three forms: null when unset, a bare boolean, or a margin point object.
    if (!w.prevent_overflow)
        j["preventOverflow"] = nullptr;
    else if (const bool* b = std::get_if<bool>(&*w.prevent_overflow))
        j["preventOverflow"] = *b;
    else
        j["preventOverflow"] = point_json(std::get<LogicalPoint>(*w.prevent_overflow));
    j["resizable"] = w.resizable;
    j["maximizable"] = w.maximizable;
    j["minimizable"] = w.minimizable;
    j["closable"] = w.closable;
    j["title"] = w.title;
    j["fullscreen"] = w.fullscreen;
    j["focus"] = w.focus;
    j["focusable"] = w.focusable;
    j["transparent"] = w.transparent;
    j["maximized"] = w.maximized;
    j["visible"] = w.visible;
    j["decorations"] = w.decorations;
    j["alwaysOnBottom"] = w.always_on_bottom;
    j["alwaysOnTop"] = w.always_on_top;
    j["visibleOnAllWorkspaces"] = w.visible_on_all_workspaces;
    j["contentProtected"] = w.content_protected;
    j["skipTaskbar"] = w.skip_taskbar;
    j["windowClassname"] = opt(w.window_classname);
    j["theme"] = w.theme ? ordered_json(*w.theme == Theme::Dark ? "Dark" : "Light") : ordered_json(nullptr);
    // Indexed by the enum's numeric value, so this list must stay in the declaration order
    // Visible, Transparent, Overlay.
    static constexpr const char* kTitleBar[] = {"Visible", "Transparent", "Overlay"};
    j["titleBarStyle"] = kTitleBar[static_cast<int>(w.title_bar_style)];
    j["trafficLightPosition"] = w.traffic_light_position ? point_json(*w.traffic_light_position) : ordered_json(nullptr);
    j["hiddenTitle"] = w.hidden_title;
    j["acceptFirstMouse"] = w.accept_first_mouse;
    j["tabbingIdentifier"] = opt(w.tabbing_identifier);
    j["additionalBrowserArgs"] = opt(w.additional_browser_args);
    j["shadow"] = w.shadow;
    if (w.window_effects) {
        j["windowEffects"] = {{"effects", w.window_effects->effects},
                              {"state", opt(w.window_effects->state)},
                              {"radius", opt(w.window_effects->radius)},
                              {"color", color_json(w.window_effects->color)}};
    } else {
        j["windowEffects"] = nullptr;
    }
    j["incognito"] = w.incognito;
    j["parent"] = opt(w.parent);
    j["proxyUrl"] = opt(w.proxy_url);
    j["zoomHotkeysEnabled"] = w.zoom_hotkeys_enabled;
    j["browserExtensionsEnabled"] = w.browser_extensions_enabled;
    j["useHttpsScheme"] = w.use_https_scheme;
    j["devtools"] = opt(w.devtools);
    j["backgroundColor"] = color_json(w.background_color);
    // Indexed the same way as the title bar list: Disabled, Suspend and Throttle map to these
    // names in order.
    static constexpr const char* kThrottle[] = {"disabled", "suspend", "throttle"};
    j["backgroundThrottling"] =
        w.background_throttling ? ordered_json(kThrottle[static_cast<int>(*w.background_throttling)]) : ordered_json(nullptr);
    j["javascriptDisabled"] = w.javascript_disabled;
    j["allowLinkPreview"] = w.allow_link_preview;
    j["disableInputAccessoryView"] = w.disable_input_accessory_view;
    j["dataDirectory"] = opt(w.data_directory);
    // The 16-byte identifier becomes an array of 16 numbers.
    j["dataStoreIdentifier"] = w.data_store_identifier ? ordered_json(*w.data_store_identifier) : ordered_json(nullptr);
    j["scrollBarStyle"] = w.scroll_bar_style == ScrollBarStyle::Default ? "default" : "fluentOverlay";
    j["activityName"] = opt(w.activity_name);
    j["createdByActivityName"] = opt(w.created_by_activity_name);
    j["requestedBySceneIdentifier"] = opt(w.requested_by_scene_identifier);
    j["generalAutofillEnabled"] = w.general_autofill_enabled;
    return j;
}

// true means no directive may be extended and false means every one may; a list refuses only the
// names in it. With app_config()'s list {"style-src"}, allowed("style-src") is false and
// allowed("script-src") is true.
bool CspModification::allowed(std::string_view directive) const {
    if (const bool* flag = std::get_if<bool>(&value)) return !*flag;
    const auto& list = std::get<std::vector<std::string>>(value);
    return std::find(list.begin(), list.end(), directive) == list.end();
}

std::string content_security_policy() {
    // The literal ends in "blob: " with a trailing space, so the appended origin becomes the last
    // source of media-src.
    std::string csp =
        "default-src 'self'; script-src 'self' 'unsafe-inline' 'wasm-unsafe-eval' blob:; "
        "style-src 'self' 'unsafe-inline'; worker-src 'self' blob:; "
        "connect-src 'self' http: https: ws: wss: blob: data:; img-src 'self' data: blob:; "
        "media-src 'self' data: blob: ";
    csp += build::maker_web_origin;
    return csp;
}

std::string update_endpoint() {
    std::string url = "https://";
    url += build::update_host;
    url += "/zefo/latest/latest.json";
    return url;
}

std::map<std::string, nlohmann::json> plugin_settings() {
    std::map<std::string, nlohmann::json> plugins;
    // Registers the "zefo" scheme for desktop deep links.
    plugins["deep-link"] = {{"desktop", {{"schemes", {"zefo"}}}}};
    // The updater gets a one-element endpoint list and the build's public key as a string.
    plugins["updater"] = {{"endpoints", {update_endpoint()}}, {"pubkey", std::string(build::updater_pubkey)}};
    return plugins;
}

WindowConfig main_window_config() {
    // Only these settings differ from the defaults; every other field keeps the value a
    // default-constructed record holds.
    WindowConfig w;
    w.label = "main";
    w.url = WindowUrl{WindowUrl::Kind::App, "index.html"};
    w.title = "Zefo";
    w.width = 1280;
    w.height = 800;
    w.min_width = 900;
    w.min_height = 600;
    w.drag_drop_enabled = false;
    return w;
}

Config app_config() {
    Config c;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersion);
    c.identifier = std::string(kIdentifier);
    c.app.windows.push_back(main_window_config());
    c.app.security.csp = content_security_policy();
    // Marks style-src as sent as configured, so CspModification::allowed() refuses to extend it.
    c.app.security.send_as_configured.value = std::vector<std::string>{"style-src"};
    c.app.security.pattern = BridgePattern::Direct;
    // Although the address is a fixed literal, parse_url may still refuse it, and app_config()
    // then throws instead of storing an empty address.
    auto dev = parse_url("http://localhost:5173/");
    if (!dev) throw std::runtime_error("the development server address does not parse");
    c.build.dev_url = *dev;
    c.build.frontend_dist = "../dist";
    c.bundle.icons = {"icons/32x32.png",  "icons/128x128.png", "icons/128x128@2x.png",
                      "icons/icon.icns",  "icons/icon.ico",    "icons/icon.png"};
    c.bundle.license_file = "../../LICENSE";
    // The same name that the shell scope's sidecar entry allows.
    c.bundle.external_bin = {"binaries/ollama"};
    c.plugins = plugin_settings();
    return c;
}

}  // namespace zefo::config
