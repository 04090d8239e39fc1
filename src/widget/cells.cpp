#include "widget/cells.hpp"

namespace zefo::widget {

OnceCell<desktop::AppHandle>& app_handle_cell() {
    static OnceCell<desktop::AppHandle> cell;
    return cell;
}

OnceCell<desktop::MenuItem>& widget_tray_item_cell() {
    static OnceCell<desktop::MenuItem> cell;
    return cell;
}

OnceCell<WidgetTrayMenu>& widget_tray_menu_cell() {
    static OnceCell<WidgetTrayMenu> cell;
    return cell;
}

std::atomic<bool>& widget_enabled() {
    static std::atomic<bool> flag{false};
    return flag;
}

void set_app_handle(desktop::AppHandle handle) { app_handle_cell().set(std::move(handle)); }

void set_widget_tray_item(desktop::MenuItem item) { widget_tray_item_cell().set(std::move(item)); }

std::optional<desktop::Window> widget_window() {
    auto app = app_handle_cell().get();
    if (!app) return std::nullopt;
    return app->window("widget");
}

}  // namespace zefo::widget
