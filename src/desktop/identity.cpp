// How the desktop knows the app: the display backend it talks to, the name
// and icon of its windows, and what its notifications carry.

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "desktop/internal.hpp"
#include "platform/atomic_write.hpp"
#include "platform/private_file.hpp"

namespace zefo::desktop::detail {

namespace {

std::mutex notification_mu;
std::string notification_entry;
std::string notification_icon;

GdkPixbuf* pixbuf_of(const Image& image) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height, image.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

// Window placement, dragging and keep-above go through calls that GTK ignores
// on Wayland, so the app runs on X11 (XWayland in a Wayland session) unless
// the user picked a backend with GDK_BACKEND. Without an X server it still
// opens on whatever display there is.
void select_display_backend() {
    const char* chosen = std::getenv("GDK_BACKEND");
    if (chosen && *chosen) return;
    gdk_set_allowed_backends("x11,*");
}

bool theme_has_icon(const std::string& name) {
    return !name.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), name.c_str());
}

void apply_identity(AppState& app) {
    g_set_application_name(app.config.name.c_str());
    std::string app_icon;
    if (theme_has_icon(app.config.icon_name)) {
        gtk_window_set_default_icon_name(app.config.icon_name.c_str());
        app_icon = app.config.icon_name;
    } else if (app.default_icon && app.default_icon->width > 0 && app.default_icon->height > 0 &&
               app.default_icon->rgba.size() ==
                   std::size_t(app.default_icon->width) * std::size_t(app.default_icon->height) * 4) {
        GdkPixbuf* pixbuf = pixbuf_of(*app.default_icon);
        gtk_window_set_default_icon(pixbuf);
        // A notification names its icon by theme name or by file: this copy
        // is not installed, so the icon goes to a file of this process.
        const auto file = std::filesystem::path(g_get_user_runtime_dir()) /
                          ("zefo-icon-" + std::to_string(::getpid()) + ".png");
        gchar* png = nullptr;
        gsize size = 0;
        if (gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", nullptr, nullptr) &&
            platform::write_file_atomic(file, std::string_view(png, size), 0600)) {
            app.icon_file = file;
            app_icon = file.string();
        }
        g_free(png);
        g_object_unref(pixbuf);
    }
    set_notification_identity(app.config.id, app_icon);
}

void drop_identity(AppState& app) {
    if (app.icon_file.empty()) return;
    platform::remove_file(app.icon_file);
    app.icon_file.clear();
}

void set_notification_identity(std::string desktop_entry, std::string app_icon) {
    std::lock_guard lk(notification_mu);
    notification_entry = std::move(desktop_entry);
    notification_icon = std::move(app_icon);
}

std::pair<std::string, std::string> notification_identity() {
    std::lock_guard lk(notification_mu);
    return {notification_entry, notification_icon};
}

}  // namespace zefo::desktop::detail
