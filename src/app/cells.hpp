// Process-wide cells through which the desktop widget (and anything else that
// runs away from the setup hook) finds the application, the tray entry of the
// widget and whether the widget is on.
//
// The once-set cells keep their first value for the life of the process: a
// second set leaves it and drops the new value.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/tray.hpp"

namespace zefo::app {

template <class T>
class OnceCell {
public:
    // True when this call stored the value (the cell was empty).
    bool set(T value) {
        std::lock_guard lock(mutex_);
        if (value_) return false;
        value_.emplace(std::move(value));
        return true;
    }
    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return value_.has_value();
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};

// The tray menu (through its icon) together with its widget check entry.
struct WidgetTrayMenu {
    desktop::TrayIcon tray;
    desktop::MenuItem widget_item;
};

OnceCell<desktop::AppHandle>& app_handle_cell();
OnceCell<desktop::MenuItem>& widget_tray_item_cell();
OnceCell<WidgetTrayMenu>& widget_tray_menu_cell();
// Raised by the setup hook right before the widget window is created; never
// lowered again.
std::atomic<bool>& widget_enabled();

// First set wins; later handles are dropped.
void set_app_handle(desktop::AppHandle handle);
void set_widget_tray_item(desktop::MenuItem item);

}  // namespace zefo::app
