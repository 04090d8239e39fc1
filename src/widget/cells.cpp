#include "widget/cells.hpp"

namespace zefo::widget {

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

void set_widget_tray_item(desktop::MenuItem item) { widget_tray_item_cell().set(std::move(item)); }

std::optional<desktop::Window> widget_window(const desktop::AppHandle& app) { return app.window("widget"); }

}  // namespace zefo::widget
