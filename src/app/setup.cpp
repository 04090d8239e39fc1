/*
 * Runs the one-time setup once the event loop is ready and serves the tray menu and second
 * launches. Setup reads the launch options, fixes the resource folder and backend port, builds the
 * tray and its menu, opens the optional WhatsApp and widget windows, and finally spawns the
 * service supervision's tasks. The order is what later steps rely on: the resource folder cell is
 * set before private mode is asked, and the tray items are stored in the widget cells before the
 * widget window is created. A tray failure returns early, so no window or task after it is
 * started.
 */
#include "app/setup.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "app/launch_options.hpp"
#include "app/tray_menu.hpp"
#include "app/window_events.hpp"
#include "config/app_config.hpp"
#include "runtime/runtime.hpp"
#include "services/ports.hpp"
#include "services/startup_task.hpp"
#include "services/tray_status.hpp"
#include "state/backend_manager.hpp"
#include "state/backend_port.hpp"
#include "state/private_mode.hpp"
#include "widget/cells.hpp"

namespace zefo::app {

namespace fs = std::filesystem;

fs::path resource_dir_for(const fs::path& exe_dir) {
    std::error_code ec;
    const fs::path installed = exe_dir / ".." / "lib" / "zefo-desktop";
    // A failed check (an error in ec) counts as no installed folder, so the executable's own
    // folder is returned.
    if (fs::is_directory(installed, ec)) {
        fs::path canonical = fs::weakly_canonical(installed, ec);
        // When canonicalising fails the path is only normalised by text, e.g.
        // /opt/z/bin/../lib/zefo-desktop becomes /opt/z/lib/zefo-desktop without resolving links.
        return ec ? installed.lexically_normal() : canonical;
    }
    return exe_dir;
}

namespace {

// The tray status line and the start-up sequence, on the runtime, not awaited.
void start_service_tasks(const desktop::MenuItem& health, const state::SharedBackendManager& backend,
                         const state::SharedSetupStatus& status, const state::SharedShellEvents& events) {
    // The lambda holds its own copy of the menu item, so it still has one after this function
    // returns; it reports only whether set_text succeeded.
    services::TraySetText set_text = [health](const std::string& text) { return health.set_text(text).has_value(); };
    // Both tasks are spawned without waiting on them, so setup_app returns while they run on.
    rt::spawn(services::update_tray_status(std::move(set_text), status));
    rt::spawn(services::startup_task(backend, status, events));
}

// Both results are ignored: a window that cannot be shown or focused is left as it is, with
// nothing reported.
void show_and_focus(const desktop::Window& window) {
    (void)window.show();
    (void)window.set_focus();
}

}  // namespace

Expected<void> setup_app(const desktop::AppHandle& app, const SetupInputs& in) {
    // 1-2. Launch options; any option makes the start quiet.
    const LaunchOptions options = parse_launch_args(in.args);
    // A start with any option, such as the --hidden flag the autostart entry passes, keeps the
    // main window out of sight.
    if (options.any_option) {
        if (auto main = app.window(kMainWindow)) (void)main->hide();
    }

    // 3. Resource folder, before anything reads private mode.
    if (in.resource_dir) {
        // A replaced resolver takes precedence: an error or an empty path from it leaves the cell
        // unset, with no fallback to the executable's folder.
        if (auto dir = in.resource_dir(app); dir && !dir->empty()) state::resource_dir_cell().set(*dir);
    } else if (auto exe_dir = app.resource_dir(); exe_dir && !exe_dir->empty()) {
        state::resource_dir_cell().set(resource_dir_for(*exe_dir));
    }

    // 4. Port: in private mode move off a busy 8000 when a free port exists.
    if (state::private_mode() && !services::port_is_free(state::kFirstBackendPort)) {
        // The shared port is swapped only when a free one is found; otherwise the backend stays on
        // the busy first port.
        if (auto port = services::find_free_port()) state::backend_port().exchange(*port);
    }

    // 5. Initial widget state; without a widget in this build there is none
    // to show, and its tray entry stays unchecked.
    const bool have_widget = static_cast<bool>(in.steps.widget.create_window);
    // Without a stored-visibility callback the widget counts as visible, so a plain start shows
    // it.
    const bool stored_visible = in.steps.widget.stored_visible ? in.steps.widget.stored_visible() : true;
    // No widget creator in the steps forces this to false whatever the options say.
    const bool widget_visible = have_widget && initial_widget_visible(options, stored_visible);

    // 6. Tray menu and icon, then the cells the widget finds them through.
    desktop::TrayConfig tray_config;
    tray_config.id = std::string(kTrayId);
    tray_config.name = std::string(config::kProductName);
    tray_config.icon_name = std::string(config::kIdentifier);
    tray_config.tooltip = std::string(kTrayTooltip);
    tray_config.icon = in.tray_icon;
    tray_config.menu = tray_menu_entries(widget_visible);
    tray_config.on_menu = [steps = in.steps](const desktop::AppHandle& a, const std::string& id) {
        on_tray_menu_event(a, id, steps);
    };
    auto tray = app.create_tray(std::move(tray_config));
    if (!tray) return fail("could not build the tray icon: " + tray.error().message);
    // The entries from tray_menu_entries must carry the ids widget and health; a missing one ends
    // setup with an error.
    auto widget_item = tray->item("widget");
    auto health_item = tray->item("health");
    if (!widget_item || !health_item) return fail("could not build the tray menu");
    widget::set_widget_tray_item(*widget_item);
    widget::widget_tray_menu_cell().set(widget::WidgetTrayMenu{*tray, *widget_item});

    // 7. WhatsApp window, reopened when the user had left it open.
    if (in.steps.whatsapp.reopen_window) in.steps.whatsapp.reopen_window(app);

    // 8. Widget window.
    if (have_widget) {
        // The widget is marked enabled before its window is created.
        widget::widget_enabled().exchange(true);
        in.steps.widget.create_window(app, widget_visible);
    }

    // 9. Background tasks of the service supervision.
    if (in.start_background_tasks) start_service_tasks(*health_item, in.backend, in.status, in.events);
    return {};
}

void on_tray_menu_event(const desktop::AppHandle& app, const std::string& id, const SubsystemSteps& steps) {
    switch (tray_action_for(id)) {
        case TrayAction::ToggleMain:
            if (auto main = app.window(kMainWindow)) {
                // When visibility cannot be read, the window is shown and focused, as for a hidden
                // one.
                auto visible = main->is_visible();
                if (visible && *visible) (void)main->hide();
                else show_and_focus(*main);
            }
            break;
        case TrayAction::OpenWhatsapp: {
            // A build without the WhatsApp step and a failed open end the same way: one line on
            // stderr and nothing returned to the caller.
            Expected<void> shown = steps.whatsapp.show_window
                                              ? steps.whatsapp.show_window(app)
                                              : Expected<void>(fail(
                                                    "the WhatsApp window is not available in this build"));
            if (!shown)
                std::fprintf(stderr, "[whatsapp] could not open the window: %s\n", shown.error().message.c_str());
            break;
        }
        case TrayAction::ToggleWidget:
            if (steps.widget.start_toggle) steps.widget.start_toggle(app);
            break;
        case TrayAction::Quit:
            // Exit code 0 is what run returns after the tray's quit.
            app.exit(0);
            break;
        case TrayAction::None:
            break;
    }
}

void on_second_instance(const desktop::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& /*cwd*/) {
    // A second launch with any option leaves the running copy untouched; a plain one brings its
    // main window forward. The working folder is ignored.
    if (parse_launch_args(args).any_option) return;
    if (auto main = app.window(kMainWindow)) show_and_focus(*main);
}

}  // namespace zefo::app
