#include <string>

#include <nlohmann/json.hpp>

#include "desktop/internal.hpp"
#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/common.hpp"

namespace zefo::desktop::plugins {

Plugin make_webview_plugin(AppHandle app) {
    Plugin plugin;
    plugin.name = "webview";
    plugin.invoke = [app](const Invoke& call) -> bool {
        using nlohmann::json;
        const std::string& cmd = call.command();
        if (cmd == "get_all_webviews") {
            json out = json::array();
            for (const auto& w : app.windows())
                out.push_back({{"label", w.webview_label()}, {"windowLabel", w.label()}});
            return call.resolve(out), true;
        }
        if (cmd != "webview_position" && cmd != "webview_size" && cmd != "internal_toggle_devtools") return false;
        auto target = target_window(call, app);
        if (!target) return call.reject(target.error()), true;
        detail::WindowState& w = *target->state();
        if (!w.webview) return call.reject("the web view `" + w.label + "` is gone"), true;
        GtkWidget* view = GTK_WIDGET(w.webview);
        const int scale = gtk_widget_get_scale_factor(view);
        if (cmd == "internal_toggle_devtools") {
            WebKitSettings* settings = webkit_web_view_get_settings(w.webview);
            if (!webkit_settings_get_enable_developer_extras(settings))
                return call.reject("the web inspector is not enabled in this build"), true;
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview);
            if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
            else webkit_web_inspector_show(inspector);
            return call.resolve(nullptr), true;
        }
        GtkAllocation a{};
        gtk_widget_get_allocation(view, &a);
        if (cmd == "webview_size") return call.resolve(size_json(a.width * scale, a.height * scale)), true;
        // Relative to the window's content area.
        int x = 0, y = 0;
        if (!gtk_widget_translate_coordinates(view, w.window, 0, 0, &x, &y)) x = y = 0;
        return call.resolve(position_json(x * scale, y * scale)), true;
    };
    return plugin;
}

}  // namespace zefo::desktop::plugins
