/*
 * Builds the "webview" command plugin. get_all_webviews lists, for each window, its web view's
 * label together with the window's label. Three more names share webview_query, which acts on the
 * calling window or on the one named by `label`: it reports the web view's size, or its position
 * relative to the window, in physical pixels (the toolkit's logical pixels times the widget's
 * scale factor), or it opens and closes the web inspector.
 */
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/internal.hpp"
#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/common.hpp"

namespace zefo::desktop::plugins {

namespace {

// webview_position, webview_size, internal_toggle_devtools: on the web view
// of the calling window or of the one named by `label`.
Answer webview_query(const Invoke& call, const AppHandle& app) {
    const std::string& cmd = call.command();
    ZEFO_TRY(const Window target, target_window(call, app));
    detail::WindowState& w = *target.state();
    // The window state can outlive its web view, so a missing view is reported before any widget
    // call touches it.
    if (!w.webview) return fail("the web view `" + w.label + "` is gone");
    GtkWidget* view = GTK_WIDGET(w.webview);
    const int scale = gtk_widget_get_scale_factor(view);
    if (cmd == "internal_toggle_devtools") {
        WebKitSettings* settings = webkit_web_view_get_settings(w.webview);
        // The inspector is only usable when developer extras are on in the view's settings;
        // otherwise the toggle fails instead of doing nothing.
        if (!webkit_settings_get_enable_developer_extras(settings))
            return fail("the web inspector is not enabled in this build");
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview);
        // A non-null inspector web view means the inspector is open, so the same command closes
        // it; otherwise it shows it.
        if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
        else webkit_web_inspector_show(inspector);
        return nullptr;
    }
    GtkAllocation a{};
    gtk_widget_get_allocation(view, &a);
    // The allocation is in logical pixels: 800x600 at scale 2 answers 1600x1200.
    if (cmd == "webview_size") return size_json(a.width * scale, a.height * scale);
    // Relative to the window's content area.
    int x = 0, y = 0;
    // When the toolkit cannot translate between the two widgets, the position is reported as 0,0
    // rather than with stale values.
    if (!gtk_widget_translate_coordinates(view, w.window, 0, 0, &x, &y)) x = y = 0;
    return position_json(x * scale, y * scale);
}

}  // namespace

Plugin make_webview_plugin(AppHandle app) {
    PluginCommands commands;
    commands["get_all_webviews"] = [app](const Invoke&) -> Answer {
        nlohmann::json out = nlohmann::json::array();
        for (const auto& w : app.windows()) out.push_back({{"label", w.webview_label()}, {"windowLabel", w.label()}});
        return out;
    };
    for (const char* name : {"webview_position", "webview_size", "internal_toggle_devtools"})
        commands[name] = [app](const Invoke& call) { return webview_query(call, app); };
    return command_plugin("webview", std::move(commands));
}

}  // namespace zefo::desktop::plugins
