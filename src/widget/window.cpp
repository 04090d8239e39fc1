/*
 * Builds the borderless widget window once, places it, and shows, hides or toggles it. Each show
 * and hide also updates the saved `visible`, the tray check mark and the "widget-visibility"
 * event. The window's page-load handler pushes the state on a worker thread. enable_widget_once
 * guards everything so it runs a single time, then adds the tray entry and builds the window on
 * worker threads.
 */
#include "widget/window.hpp"

#include <cmath>
#include <cstdio>
#include <limits>

#include "state/backend_port.hpp"
#include "widget/cells.hpp"
#include "widget/conversation.hpp"
#include "widget/page_protocol.hpp"
#include "widget/state_push.hpp"
#include "widget/workers.hpp"

namespace zefo::widget {

namespace {


// The tray item cell is empty until the tray exists; nothing is marked then.
void set_check_mark(bool checked) {
    if (auto item = widget_tray_item_cell().get()) (void)item->set_checked(checked);
}

// Sent as a JSON boolean.
void emit_visibility(const desktop::AppHandle& app, bool visible) {
    app.emit("widget-visibility", nlohmann::json(visible));
}

}  // namespace

// The comparisons happen in double, where the int limits are exact. For example, 1e12 gives
// INT_MAX, -20.5 gives -21, infinities saturate, and NaN gives 0.
int round_saturated(double value) {
    const double r = std::round(value);  // halves away from zero
    if (std::isnan(r)) return 0;
    if (r >= static_cast<double>(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    if (r <= static_cast<double>(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    return static_cast<int>(r);
}

// Only exactly "m" is medium; "M" or anything else gives the large height.
desktop::LogicalSize widget_inner_size(const std::string& size) {
    return {kWidgetWidth, size == "m" ? kWidgetHeightMedium : kWidgetHeightLarge};
}

desktop::WindowConfig widget_window_config(const WidgetSettings& settings, const std::string& boot_script,
                                           const state::SharedSetupStatus* status) {
    desktop::WindowConfig c;
    c.label = "widget";
    c.content = desktop::AppPage{"widget.html"};
    c.title = "Widget do Zefo";
    c.inner_size = widget_inner_size(settings.size);
    c.resizable = false;
    c.decorations = false;
    c.always_on_top = true;
    c.skip_taskbar = true;
    c.shadow = false;
    c.visible = false;
    c.focused = false;
    c.init_scripts = {boot_script};
    // The status record, not the application: the window is held by the
    // application, and a handle here would keep both alive for ever.
    std::optional<state::SharedSetupStatus> held;
    // The lambda captures its own copy of the status object, so it does not depend on the caller's
    // pointer staying valid.
    if (status) held = *status;
    // Runs after every finished load, reloads after a crash included. The push can block for up to
    // 30 seconds waiting for SetupStatus, so it goes to a worker.
    c.on_page_load = [held](const desktop::Window& window, const desktop::PageLoad& load) {
        if (load.event != desktop::PageLoadEvent::Finished) return;
        start_worker([window, held] { push_widget_state(window, held ? &*held : nullptr); });
    };
    // A crashed page process comes back by itself, bounded as the main window's.
    c.reload_after_crash = desktop::ReloadPolicy{};
    return c;
}

std::optional<desktop::PhysicalPosition> widget_start_position(const WidgetSettings& settings,
                                                               const std::optional<desktop::Monitor>& monitor) {
    // Both coordinates must be stored; a lone x or y falls through to the monitor.
    if (settings.x && settings.y) return desktop::PhysicalPosition{round_saturated(*settings.x), round_saturated(*settings.y)};
    if (!monitor) return std::nullopt;
    // The offset is 20 physical pixels at 96 dpi. For example, dpi 120 gives 1.25 × 20 = 25, and
    // dpi 192 gives 40.
    const int d = round_saturated(monitor->dpi / 96.0 * 20.0);
    return desktop::PhysicalPosition{monitor->work_area.x + d, monitor->work_area.y + d};
}

void create_widget_window(const desktop::AppHandle& app, bool show) {
    if (!app.window("widget")) {
        const auto* status = app.state<state::SharedSetupStatus>();
        const WidgetSettings settings = load_widget_settings();
        // The Boot form only tries the SetupStatus lock, so building the window never waits on it.
        const std::string boot = widget_boot_json(page_api_key(status, KeyForm::Boot), state::backend_port().load(),
                                                  settings, widget_portrait_data_uri(), load_widget_conversation());
        auto built = app.create_window(widget_window_config(settings, widget_boot_script(boot), status));
        // On failure nothing is placed or shown.
        if (!built) {
            std::fprintf(stderr, "[widget] could not create the widget window: %s\n", built.error().message.c_str());
            return;
        }
        std::optional<desktop::Monitor> monitor;
        // The monitor is asked for only when the saved position is incomplete.
        if (!(settings.x && settings.y))
            if (auto m = built->current_monitor()) monitor = *m;
        if (auto place = widget_start_position(settings, monitor)) (void)built->set_position(*place);
    }
    // Show applies even when the window already existed.
    if (show) show_widget_window(app);
}

// Does nothing when the window does not exist, so the setting, check mark and event stay
// unchanged. A failed show or script is ignored.
void show_widget_window(const desktop::AppHandle& app) {
    auto window = app.window("widget");
    if (!window) return;
    (void)window->show();
    (void)window->eval(std::string(kShowScript));
    show_widget_setting();
    set_check_mark(true);
    emit_visibility(app, true);
}

void hide_widget_window(const desktop::AppHandle& app) {
    auto window = app.window("widget");
    if (!window) return;
    (void)window->hide();
    hide_widget_setting();
    set_check_mark(false);
    emit_visibility(app, false);
}

// A missing window or a failed visibility query leads to show, and show does nothing if the window
// is absent.
void toggle_widget_window(const desktop::AppHandle& app) {
    if (auto window = widget_window(app)) {
        auto visible = window->is_visible();
        if (visible && *visible) {
            hide_widget_window(app);
            return;
        }
    }
    show_widget_window(app);
}

void show_main_window(const desktop::AppHandle& app) {
    auto main = app.window("main");
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
}

void enable_widget_once(const desktop::AppHandle& app) {
    // exchange returns the previous value, so only the first call gets past this point.
    if (widget_enabled().exchange(true)) return;
    if (auto menu = widget_tray_menu_cell().get()) {
        // The menu is copied into the worker. The entry keeps the item's current check state, and
        // a failed query counts as unchecked.
        start_worker([menu = *menu] {
            auto checked = menu.widget_item.is_checked();
            auto inserted = menu.tray.insert(1, desktop::MenuEntry::check(menu.widget_item.id(), "Widget na mesa",
                                                                          checked && *checked));
            if (!inserted)
                std::fprintf(stderr, "[widget] could not add the tray entries: %s\n", inserted.error().message.c_str());
        });
    }
    // Read before starting the worker, so the worker only builds the window and shows it when
    // asked.
    const bool visible = load_widget_settings().visible;
    start_worker([app, visible] { create_widget_window(app, visible); });
}

void start_toggle_worker(const desktop::AppHandle& app) {
    start_worker([app] { toggle_widget_window(app); });
}
void start_show_worker(const desktop::AppHandle& app) {
    start_worker([app] { show_widget_window(app); });
}
void start_hide_worker(const desktop::AppHandle& app) {
    start_worker([app] { hide_widget_window(app); });
}

}  // namespace zefo::widget
