/*
 * Builds the "window" command plugin. Each name in kWindowQueries gets a handler that resolves the
 * calling window, or the one named in the call, with target_window, and hands its state to query,
 * which dispatches on the command name. The toolkit gives sizes and positions in logical pixels,
 * and query multiplies them by a scale factor so that answers are physical pixels; monitor_json
 * describes monitors the same way. get_all_windows lists the label of every window, and
 * activity_name and scene_identifier always fail as not supported.
 */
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

// A null monitor yields JSON null, so lookups that found nothing can be passed straight in. Both
// rectangles use this monitor's own scale factor: a 1920x1080 logical monitor at scale 2 reports
// 3840x2160. The name is the monitor's model string, or null when the toolkit has none.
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

// A window that is not yet realized has no GDK window; it then reports no state flags, so
// is_fullscreen, is_always_on_top and similar queries answer false.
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
    // Lowercasing lets a theme name such as "Adwaita-Dark" match the search for "dark".
    for (auto& c : theme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return prefer_dark || theme.find("dark") != std::string::npos ? "dark" : "light";
}

// The queries about one live window, on the event-loop thread.
constexpr const char* kWindowQueries[] = {
    "title", "scale_factor", "inner_size", "outer_size", "inner_position", "outer_position", "current_monitor",
    "primary_monitor", "available_monitors", "monitor_from_point", "cursor_position", "theme", "is_maximized",
    "is_minimized", "is_fullscreen", "is_always_on_top", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_enabled", "is_visible", "internal_toggle_maximize"};

// Answers one of kWindowQueries about the window `w`.
Answer query(const Invoke& call, WindowState& w) {
    const std::string& cmd = call.command();
    GtkWindow* win = GTK_WINDOW(w.window);
    // The scale factor, state and display are read once, before the dispatch, and shared by every
    // branch below.
    const int scale = gtk_widget_get_scale_factor(w.window);
    const GdkWindowState st = gdk_state(w);
    GdkDisplay* display = gtk_widget_get_display(w.window);
    if (cmd == "title") {
        const char* t = gtk_window_get_title(win);
        return t ? t : "";
    }
    if (cmd == "scale_factor") return static_cast<double>(scale);
    if (cmd == "inner_size" || cmd == "outer_size" || cmd == "inner_position" || cmd == "outer_position") {
        GdkWindow* gw = gtk_widget_get_window(w.window);
        if (!gw) return fail("the window `" + w.label + "` is not realized");
        GdkRectangle frame{};
        // The frame extents include the decorations, while the origin is the client area's
        // top-left corner. So the outer_* answers come from the frame and the inner_* answers come
        // from the origin and the window's own size.
        gdk_window_get_frame_extents(gw, &frame);
        int ix = 0, iy = 0;
        gdk_window_get_origin(gw, &ix, &iy);
        if (cmd == "inner_size")
            return size_json(gdk_window_get_width(gw) * scale, gdk_window_get_height(gw) * scale);
        if (cmd == "outer_size") return size_json(frame.width * scale, frame.height * scale);
        if (cmd == "inner_position") return position_json(ix * scale, iy * scale);
        return position_json(frame.x * scale, frame.y * scale);
    }
    if (cmd == "current_monitor") {
        GdkWindow* gw = gtk_widget_get_window(w.window);
        return monitor_json(gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr);
    }
    if (cmd == "primary_monitor") {
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        // When no monitor is marked primary, the first one stands in; with no monitors at all the
        // answer is null.
        if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
        return monitor_json(m);
    }
    if (cmd == "available_monitors") {
        json out = json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            out.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return out;
    }
    if (cmd == "monitor_from_point") {
        ZEFO_TRY(const double x, number_arg(call, "x"));
        ZEFO_TRY(const double y, number_arg(call, "y"));
        // Physical pixels in, the toolkit's logical pixels for the lookup.
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle r{};
            gdk_monitor_get_geometry(m, &r);
            // The point arrives in physical pixels, and each monitor's logical rectangle is scaled
            // by that monitor's factor before the test. A monitor at x 1920, 1920 wide and at
            // scale 1, covers x from 1920 up to but not including 3840. The first match wins, and
            // no match gives null.
            const int s = gdk_monitor_get_scale_factor(m);
            if (x >= r.x * s && x < (r.x + r.width) * s && y >= r.y * s && y < (r.y + r.height) * s)
                return monitor_json(m);
        }
        return nullptr;
    }
    if (cmd == "cursor_position") {
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return fail("this desktop has no pointer device");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        // The pointer's screen position is scaled by the calling window's factor, not by the
        // factor of the monitor under the pointer.
        return position_json(x * scale, y * scale);
    }
    if (cmd == "theme") return theme_of(w.window);
    if (cmd == "is_maximized") return static_cast<bool>(gtk_window_is_maximized(win));
    // The window's own minimized flag counts even when the toolkit's iconified state is not set.
    if (cmd == "is_minimized") return w.minimized || (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
    if (cmd == "is_fullscreen") return (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (cmd == "is_always_on_top") return (st & GDK_WINDOW_STATE_ABOVE) != 0;
    if (cmd == "is_focused") return static_cast<bool>(gtk_window_is_active(win));
    if (cmd == "is_decorated") return static_cast<bool>(gtk_window_get_decorated(win));
    // Maximizable follows resizable, and minimizable is always true.
    if (cmd == "is_resizable" || cmd == "is_maximizable")
        return static_cast<bool>(gtk_window_get_resizable(win));
    if (cmd == "is_minimizable") return true;
    if (cmd == "is_closable") return static_cast<bool>(gtk_window_get_deletable(win));
    if (cmd == "is_enabled") return static_cast<bool>(gtk_widget_get_sensitive(w.window));
    if (cmd == "is_visible") return static_cast<bool>(gtk_widget_get_visible(w.window));
    if (cmd == "internal_toggle_maximize") {
        // A window that is not resizable is left as it is, and the call still answers null.
        if (gtk_window_get_resizable(win)) {
            if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
            else gtk_window_maximize(win);
        }
        return nullptr;
    }
    // Reached only by a command bound to query that none of the branches above names.
    return fail("the window facility has no query " + quoted_name(cmd));
}

}  // namespace

Plugin make_window_plugin(AppHandle app) {
    PluginCommands commands;
    for (const char* name : {"activity_name", "scene_identifier"})
        commands[name] = [](const Invoke& call) -> Answer { return fail(not_supported(call)); };
    commands["get_all_windows"] = [app](const Invoke&) -> Answer {
        json out = json::array();
        for (const auto& w : app.windows()) out.push_back(w.label());
        return out;
    };
    // Every query name shares one handler; query reads the command name back from the call.
    for (const char* name : kWindowQueries)
        commands[name] = [app](const Invoke& call) -> Answer {
            ZEFO_TRY(const Window target, target_window(call, app));
            return query(call, *target.state());
        };
    return command_plugin("window", std::move(commands));
}

}  // namespace zefo::desktop::plugins
