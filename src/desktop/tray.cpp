// Tray icon (Ayatana AppIndicator, menu exported over D-Bus) and its menu.

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "desktop/internal.hpp"

namespace zefo::desktop {
namespace detail {
namespace {

// Destroy notifier for the weak pointer attached to an item widget; it runs when the widget is
// finalized.
void free_weak_item(gpointer data) { delete static_cast<std::weak_ptr<MenuItemState>*>(data); }

// The weak pointer means a released item state is never used: lock() fails and the activation is
// ignored. `suppress_activate` swallows activations that this code causes itself by changing a
// check mark.
void on_activate(GtkMenuItem* item, gpointer data) {
    auto ms = static_cast<std::weak_ptr<MenuItemState>*>(data)->lock();
    if (!ms || ms->suppress_activate) return;
    if (!gtk_widget_get_sensitive(GTK_WIDGET(item))) {
        // The D-Bus menu delivers clicks on disabled items too; undo the
        // toggle of a check item and drop the click.
        if (ms->check) {
            ms->suppress_activate = true;
            auto* check = GTK_CHECK_MENU_ITEM(item);
            // Flipping the mark back emits activate again, and that nested call returns early on
            // `suppress_activate`.
            gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
            ms->suppress_activate = false;
        }
        return;
    }
    auto tray = ms->tray.lock();
    auto app = ms->app.lock();
    if (!tray || !app || !tray->on_menu) return;
    // The handler's exception is caught and logged here instead of unwinding through GTK's C
    // signal emission.
    try {
        tray->on_menu(AppHandle(app), ms->id);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[desktop] tray menu handler failed: %s\n", e.what());
    }
}

// Separators get no id, no weak pointer and no handler. For other items, the same heap weak
// pointer is both the widget's data, freed with the widget, and the activate callback's argument.
std::shared_ptr<MenuItemState> make_item(const std::shared_ptr<AppState>& app, const std::shared_ptr<TrayState>& tray,
                                         const MenuEntry& entry) {
    auto ms = std::make_shared<MenuItemState>();
    ms->app = app;
    ms->tray = tray;
    if (entry.kind == MenuEntry::Kind::Separator) {
        ms->widget = gtk_separator_menu_item_new();
    } else {
        ms->id = entry.id;
        ms->check = entry.kind == MenuEntry::Kind::Check;
        if (ms->check) {
            ms->widget = gtk_check_menu_item_new_with_label(entry.text.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(ms->widget), entry.checked);
        } else {
            ms->widget = gtk_menu_item_new_with_label(entry.text.c_str());
        }
        gtk_widget_set_sensitive(ms->widget, entry.enabled);
        auto* weak = new std::weak_ptr<MenuItemState>(ms);
        g_object_set_data_full(G_OBJECT(ms->widget), "zefo-item", weak, free_weak_item);
        g_signal_connect(ms->widget, "activate", G_CALLBACK(on_activate), weak);
    }
    gtk_widget_show(ms->widget);
    return ms;
}

// For example, a 16 x 16 image needs exactly 1024 bytes. The product is taken in size_t so large
// dimensions do not overflow int.
Expected<void> check_image(const Image& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() != size_t(image.width) * size_t(image.height) * 4)
        return fail("a tray image needs width x height x 4 bytes of RGBA");
    return {};
}

Expected<void> apply_icon(TrayState& ts, const Image& image) {
    if (auto ok = check_image(image); !ok) return ok;
    // The directory is created on first use under the user runtime directory, named by process id,
    // and destroy_trays removes it.
    if (ts.icon_dir.empty()) {
        auto dir = std::filesystem::path(g_get_user_runtime_dir()) / ("zefo-tray-" + std::to_string(getpid()));
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());
        ts.icon_dir = dir.string();
    }
    // A new name for every image: the tray host caches icons by name.
    std::string name = ts.id + "-" + std::to_string(++ts.icon_serial);
    auto file = std::filesystem::path(ts.icon_dir) / (name + ".png");
    // The pixbuf wraps `image.rgba` without copying and without a free function; it is released
    // right after saving, while the image is still alive. The rowstride is width x 4.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                 image.height, image.width * 4, nullptr, nullptr);
    GError* error = nullptr;
    gboolean saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
        std::string message = error ? error->message : "unknown error";
        if (error) g_error_free(error);
        return fail("cannot write the tray image: " + message);
    }
    // The icon goes by its absolute path: setting an icon theme path makes
    // the indicator library read out of bounds when no tray host runs.
    app_indicator_set_icon_full(ts.indicator, file.c_str(), ts.name.c_str());
    std::error_code ec;
    // Once the indicator points at the new file, only the immediately previous file is removed,
    // and removal errors are ignored.
    if (ts.icon_serial > 1)
        std::filesystem::remove(std::filesystem::path(ts.icon_dir) /
                                    (ts.id + "-" + std::to_string(ts.icon_serial - 1) + ".png"),
                                ec);
    return {};
}

template <class R, class F>
Expected<R> with_tray(const std::shared_ptr<TrayState>& ts, F&& fn) {
    // The application is checked before anything is queued for the main thread; the indicator is
    // checked there, because destroy_trays clears it on that thread.
    auto app = ts->app.lock();
    if (!app) return fail("the application is gone");
    return call_main<R>(app, [&]() -> Expected<R> {
        if (!ts->indicator) return fail("tray icon `" + ts->id + "` is gone");
        return fn(*ts);
    });
}

template <class R, class F>
Expected<R> with_item(const std::shared_ptr<MenuItemState>& ms, F&& fn) {
    auto app = ms->app.lock();
    if (!app) return fail("the application is gone");
    return call_main<R>(app, [&]() -> Expected<R> {
        if (!ms->widget) return fail("menu item `" + ms->id + "` is gone");
        return fn(*ms);
    });
}

}  // namespace

// The id must be non-empty and not already used by this application. The name falls back to the
// id. A themed icon name wins over an image, and with neither the indicator keeps the empty icon
// name it was created with.
Expected<TrayIcon> create_tray(const std::shared_ptr<AppState>& app, TrayConfig config) {
    if (config.id.empty()) return fail("a tray icon needs an id");
    {
        std::lock_guard lk(app->mu);
        if (app->trays.count(config.id)) return fail("a tray icon `" + config.id + "` already exists");
    }
    if (config.icon) ZEFO_TRY(check_image(*config.icon));
    auto ts = std::make_shared<TrayState>();
    ts->app = app;
    ts->id = config.id;
    ts->name = config.name.empty() ? config.id : config.name;
    ts->on_menu = std::move(config.on_menu);
    ts->menu = gtk_menu_new();
    // The menu is sunk, so TrayState owns a reference: cleanup destroys the widget and then drops
    // that reference.
    g_object_ref_sink(ts->menu);
    for (auto& entry : config.menu) {
        auto ms = make_item(app, ts, entry);
        gtk_menu_shell_append(GTK_MENU_SHELL(ts->menu), ms->widget);
        ts->items.push_back(ms);
    }
    ts->indicator = app_indicator_new(ts->name.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!ts->indicator) {
        gtk_widget_destroy(ts->menu);
        g_object_unref(ts->menu);
        return fail("cannot create the tray icon `" + ts->id + "`");
    }
    if (theme_has_icon(config.icon_name)) {
        app_indicator_set_icon_full(ts->indicator, config.icon_name.c_str(), ts->name.c_str());
    } else if (config.icon) {
        // Not ZEFO_TRY: the half-built indicator and menu are freed first.
        if (auto ok = apply_icon(*ts, *config.icon); !ok) {
            // The indicator is released and the menu destroyed before returning the error, the
            // same cleanup destroy_trays performs.
            g_object_unref(ts->indicator);
            gtk_widget_destroy(ts->menu);
            g_object_unref(ts->menu);
            return fail(std::move(ok).error());
        }
    }
    // The indicator's title is what tray hosts show as the tooltip.
    app_indicator_set_title(ts->indicator, config.tooltip.c_str());
    // Set after the icon and title are in place and just before the indicator is made active.
    app_indicator_set_menu(ts->indicator, GTK_MENU(ts->menu));
    app_indicator_set_status(ts->indicator, APP_INDICATOR_STATUS_ACTIVE);
    {
        std::lock_guard lk(app->mu);
        // The tray is registered only once it is fully built, so the id check above never finds a
        // half-built tray.
        app->trays[ts->id] = ts;
    }
    return TrayIcon(ts);
}

// The map is swapped out under the lock, so new lookups find no trays while they are torn down.
// Clearing each item's widget and the indicator makes later with_item and with_tray calls fail as
// "gone".
void destroy_trays(AppState& app) {
    std::map<std::string, std::shared_ptr<TrayState>, std::less<>> trays;
    {
        std::lock_guard lk(app.mu);
        trays.swap(app.trays);
    }
    for (auto& [id, ts] : trays) {
        {
            std::lock_guard lk(ts->mu);
            for (auto& ms : ts->items) ms->widget = nullptr;
        }
        if (ts->indicator) g_object_unref(ts->indicator);
        ts->indicator = nullptr;
        if (ts->menu) {
            gtk_widget_destroy(ts->menu);
            g_object_unref(ts->menu);
            ts->menu = nullptr;
        }
        if (!ts->icon_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(ts->icon_dir, ec);
        }
    }
}

}  // namespace detail

using detail::MenuItemState;
using detail::TrayState;

MenuItem::MenuItem(std::shared_ptr<detail::MenuItemState> state) : state_(std::move(state)) {}

const std::string& MenuItem::id() const { return state_->id; }

Expected<void> MenuItem::set_text(const std::string& text) const {
    return detail::with_item<void>(state_, [&](MenuItemState& m) -> Expected<void> {
        gtk_menu_item_set_label(GTK_MENU_ITEM(m.widget), text.c_str());
        return {};
    });
}

Expected<void> MenuItem::set_enabled(bool enabled) const {
    return detail::with_item<void>(state_, [&](MenuItemState& m) -> Expected<void> {
        gtk_widget_set_sensitive(m.widget, enabled);
        return {};
    });
}

// Only check items have a mark; plain items fail rather than being ignored.
Expected<void> MenuItem::set_checked(bool checked) const {
    return detail::with_item<void>(state_, [&](MenuItemState& m) -> Expected<void> {
        if (!m.check) return fail("menu item `" + m.id + "` has no check mark");
        // Changing the mark activates the item in GTK: that is no click.
        m.suppress_activate = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(m.widget), checked);
        m.suppress_activate = false;
        return {};
    });
}

Expected<bool> MenuItem::is_checked() const {
    return detail::with_item<bool>(state_, [](MenuItemState& m) -> Expected<bool> {
        if (!m.check) return fail("menu item `" + m.id + "` has no check mark");
        return bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(m.widget)));
    });
}

TrayIcon::TrayIcon(std::shared_ptr<detail::TrayState> state) : state_(std::move(state)) {}

const std::string& TrayIcon::id() const { return state_->id; }

Expected<void> TrayIcon::set_tooltip(const std::string& tooltip) const {
    return detail::with_tray<void>(state_, [&](TrayState& t) -> Expected<void> {
        app_indicator_set_title(t.indicator, tooltip.c_str());
        return {};
    });
}

Expected<void> TrayIcon::set_icon(const Image& icon) const {
    return detail::with_tray<void>(state_, [&](TrayState& t) -> Expected<void> { return detail::apply_icon(t, icon); });
}

std::optional<MenuItem> TrayIcon::item(const std::string& id) const {
    // An empty id is refused because separators carry an empty id and would otherwise match.
    if (id.empty()) return std::nullopt;
    std::lock_guard lk(state_->mu);
    for (auto& ms : state_->items)
        if (ms->id == id) return MenuItem(ms);
    return std::nullopt;
}

// An entry whose id already exists is moved, not duplicated: its widget is referenced before
// removal so leaving the menu does not destroy it. A new widget is referenced too, so the unref
// after insertion balances both paths.
Expected<MenuItem> TrayIcon::insert(std::size_t index, const MenuEntry& entry) const {
    auto ts = state_;
    return detail::with_tray<MenuItem>(ts, [&](TrayState& t) -> Expected<MenuItem> {
        auto app = t.app.lock();
        if (!app) return fail("the application is gone");
        std::shared_ptr<MenuItemState> ms;
        {
            std::lock_guard lk(t.mu);
            if (!entry.id.empty())
                for (auto it = t.items.begin(); it != t.items.end(); ++it)
                    if ((*it)->id == entry.id) {
                        ms = *it;
                        t.items.erase(it);
                        break;
                    }
        }
        if (ms) {
            g_object_ref(ms->widget);
            gtk_container_remove(GTK_CONTAINER(t.menu), ms->widget);
        } else {
            ms = detail::make_item(app, ts, entry);
            g_object_ref(ms->widget);
        }
        std::lock_guard lk(t.mu);
        // The index applies to the list after any removal and is clamped, so index 10 with 3 items
        // appends at position 3.
        index = std::min(index, t.items.size());
        gtk_menu_shell_insert(GTK_MENU_SHELL(t.menu), ms->widget, gint(index));
        g_object_unref(ms->widget);
        t.items.insert(t.items.begin() + std::ptrdiff_t(index), ms);
        return MenuItem(ms);
    });
}

// Separators appear as empty strings, keeping the list aligned with menu positions.
Expected<std::vector<std::string>> TrayIcon::menu_ids() const {
    return detail::with_tray<std::vector<std::string>>(state_, [](TrayState& t) -> Expected<std::vector<std::string>> {
        std::lock_guard lk(t.mu);
        std::vector<std::string> ids;
        for (auto& ms : t.items) ids.push_back(ms->id);
        return ids;
    });
}

}  // namespace zefo::desktop
