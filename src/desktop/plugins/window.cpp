#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "desktop/internal.hpp"
#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/common.hpp"

namespace zefo::desktop::plugins {
namespace {

using nlohmann::json;
using detail::WindowState;

json monitor_json(GdkMonitor* monitor) {
    if (!monitor) return nullptr;
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    auto rect = [scale](const GdkRectangle& r) {
        return json{{"position", position_json(r.x * scale, r.y * scale)},
                    {"size", size_json(r.width * scale, r.height * scale)}};
    };
    json out = rect(area);
    out["name"] = model ? json(model) : json(nullptr);
    out["workArea"] = rect(work);
    out["scaleFactor"] = static_cast<double>(scale);
    return out;
}

GdkWindowState gdk_state(WindowState& w) {
    GdkWindow* gw = gtk_widget_get_window(w.window);
    return gw ? gdk_window_get_state(gw) : static_cast<GdkWindowState>(0);
}

// The theme the desktop asks for: dark when the toolkit prefers a dark
// variant or its theme's name says so.
std::string theme_of(GtkWidget* widget) {
    GtkSettings* settings = gtk_widget_get_settings(widget);
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string theme = name ? name : "";
    g_free(name);
    for (auto& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return prefer_dark || theme.find("dark") != std::string::npos ? "dark" : "light";
}

// Answers a query about one live window on the event-loop thread; false
// for a command this facility does not know.
bool answer(const Invoke& call, const AppHandle& app, WindowState& w) {
    const std::string& cmd = call.command();
    GtkWindow* win = GTK_WINDOW(w.window);
    const int scale = gtk_widget_get_scale_factor(w.window);
    const GdkWindowState st = gdk_state(w);
    GdkDisplay* display = gtk_widget_get_display(w.window);
    if (cmd == "title") {
        const char* t = gtk_window_get_title(win);
        return call.resolve(t ? t : ""), true;
    }
    if (cmd == "scale_factor") return call.resolve(static_cast<double>(scale)), true;
    if (cmd == "inner_size" || cmd == "outer_size" || cmd == "inner_position" || cmd == "outer_position") {
        GdkWindow* gw = gtk_widget_get_window(w.window);
        if (!gw) return call.reject("the window `" + w.label + "` is not realized"), true;
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gw, &frame);
        int ix = 0, iy = 0;
        gdk_window_get_origin(gw, &ix, &iy);
        if (cmd == "inner_size")
            return call.resolve(size_json(gdk_window_get_width(gw) * scale, gdk_window_get_height(gw) * scale)), true;
        if (cmd == "outer_size") return call.resolve(size_json(frame.width * scale, frame.height * scale)), true;
        if (cmd == "inner_position") return call.resolve(position_json(ix * scale, iy * scale)), true;
        return call.resolve(position_json(frame.x * scale, frame.y * scale)), true;
    }
    if (cmd == "current_monitor") {
        GdkWindow* gw = gtk_widget_get_window(w.window);
        return call.resolve(monitor_json(gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr)), true;
    }
    if (cmd == "primary_monitor") {
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        return call.resolve(monitor_json(m)), true;
    }
    if (cmd == "available_monitors") {
        json out = json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return call.resolve(out), true;
    }
    if (cmd == "monitor_from_point") {
        auto x = number_arg(call, "x");
        if (!x) return call.reject(x.error()), true;
        auto y = number_arg(call, "y");
        if (!y) return call.reject(y.error()), true;
        // Physical pixels in, the toolkit's logical pixels for the lookup.
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle r{};
            gdk_monitor_get_geometry(m, &r);
            const int s = gdk_monitor_get_scale_factor(m);
            if (*x >= r.x * s && *x < (r.x + r.width) * s && *y >= r.y * s && *y < (r.y + r.height) * s)
                return call.resolve(monitor_json(m)), true;
        }
        return call.resolve(nullptr), true;
    }
    if (cmd == "cursor_position") {
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return call.reject("this desktop has no pointer device"), true;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return call.resolve(position_json(x * scale, y * scale)), true;
    }
    if (cmd == "theme") return call.resolve(theme_of(w.window)), true;
    if (cmd == "is_maximized") return call.resolve(static_cast<bool>(gtk_window_is_maximized(win))), true;
    if (cmd == "is_minimized") return call.resolve(w.minimized || (st & GDK_WINDOW_STATE_ICONIFIED) != 0), true;
    if (cmd == "is_fullscreen") return call.resolve((st & GDK_WINDOW_STATE_FULLSCREEN) != 0), true;
    if (cmd == "is_always_on_top") return call.resolve((st & GDK_WINDOW_STATE_ABOVE) != 0), true;
    if (cmd == "is_focused") return call.resolve(static_cast<bool>(gtk_window_is_active(win))), true;
    if (cmd == "is_decorated") return call.resolve(static_cast<bool>(gtk_window_get_decorated(win))), true;
    if (cmd == "is_resizable" || cmd == "is_maximizable")
        return call.resolve(static_cast<bool>(gtk_window_get_resizable(win))), true;
    if (cmd == "is_minimizable") return call.resolve(true), true;
    if (cmd == "is_closable") return call.resolve(static_cast<bool>(gtk_window_get_deletable(win))), true;
    if (cmd == "is_enabled") return call.resolve(static_cast<bool>(gtk_widget_get_sensitive(w.window))), true;
    if (cmd == "is_visible") return call.resolve(static_cast<bool>(gtk_widget_get_visible(w.window))), true;
    if (cmd == "internal_toggle_maximize") {
        if (gtk_window_get_resizable(win)) {
            if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
            else gtk_window_maximize(win);
        }
        return call.resolve(nullptr), true;
    }
    (void)app;
    return false;
}

}  // namespace

Plugin make_window_plugin(AppHandle app) {
    Plugin plugin;
    plugin.name = "window";
    plugin.invoke = [app](const Invoke& call) -> bool {
        const std::string& cmd = call.command();
        if (cmd == "activity_name" || cmd == "scene_identifier")
            return call.reject(not_supported(call)), true;
        if (cmd == "get_all_windows") {
            json out = json::array();
            for (const auto& w : app.windows()) out.push_back(w.label());
            return call.resolve(out), true;
        }
        auto target = target_window(call, app);
        if (!target) return call.reject(target.error()), true;
        return answer(call, app, *target->state());
    };
    return plugin;
}

}  // namespace zefo::desktop::plugins
