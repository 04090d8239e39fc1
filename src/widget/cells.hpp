// Process-wide cells through which the widget finds the tray's widget entry
// and whether the widget is on. The application shell fills them in its
// setup hook; until then the tray's check mark is left alone.
//
// The once-set cells keep their first value for the life of the process: a
// second set leaves it and drops the new value. Safe from any thread.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "desktop/app.hpp"
#include "desktop/tray.hpp"

namespace zefo::widget {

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

OnceCell<desktop::MenuItem>& widget_tray_item_cell();
OnceCell<WidgetTrayMenu>& widget_tray_menu_cell();
// Raised by the setup hook right before the widget window is created, or by
// enable_widget_once; never lowered again.
std::atomic<bool>& widget_enabled();

// First set wins; later values are dropped.
void set_widget_tray_item(desktop::MenuItem item);

// The window "widget" when it exists.
std::optional<desktop::Window> widget_window(const desktop::AppHandle& app);

}  // namespace zefo::widget
