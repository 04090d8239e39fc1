// The window "widget": a small borderless always-on-top window without a
// taskbar button showing the embedded page widget.html. Built once per run,
// hidden and unfocused, at its saved place or near the top-left corner of
// its monitor's work area. Every show and hide keeps three things in step:
// `visible` in widget.json, the tray entry's check mark and the event
// "widget-visibility" (true or false) to every window.
//
// Each action is handed the application it works in. Window requests go to
// the event-loop thread; toggle waits for the answer to its visibility
// question and so runs only on worker threads.
#pragma once

#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "desktop/window.hpp"
#include "state/setup_status.hpp"
#include "widget/settings.hpp"

namespace zefo::widget {

inline constexpr double kWidgetWidth = 368;
inline constexpr double kWidgetHeightLarge = 368;
inline constexpr double kWidgetHeightMedium = 184;

// 368 x 184 for size "m", else 368 x 368 (logical pixels).
desktop::LogicalSize widget_inner_size(const std::string& size);

// The settings of the window "widget" with its boot script; the page-load
// handler starts the state push after every finished load (the key given as
// page_api_key gives it with `status`).
desktop::WindowConfig widget_window_config(const WidgetSettings& settings, const std::string& boot_script,
                                           const state::SharedSetupStatus* status = nullptr);

// Where a new widget window goes: the saved x and y (rounded half away from
// zero, saturated to 32 bits) when both are stored, else the monitor's
// work-area corner moved by round(20 x dpi / 96) on both axes; nullopt when
// neither is known.
std::optional<desktop::PhysicalPosition> widget_start_position(const WidgetSettings& settings,
                                                               const std::optional<desktop::Monitor>& monitor);

// Rounds half away from zero and saturates to a signed 32-bit value.
int round_saturated(double value);

void create_widget_window(const desktop::AppHandle& app, bool show);
void show_widget_window(const desktop::AppHandle& app);
void hide_widget_window(const desktop::AppHandle& app);
void toggle_widget_window(const desktop::AppHandle& app);
// Shows the window "main", takes it out of the minimised state and focuses it.
void show_main_window(const desktop::AppHandle& app);
// Turns the widget on once outside the setup hook: adds the tray entry at
// index 1 and builds the window, each on a worker thread.
void enable_widget_once(const desktop::AppHandle& app);

// The commands' and the tray's entry points: each action on a worker thread.
void start_toggle_worker(const desktop::AppHandle& app);
void start_show_worker(const desktop::AppHandle& app);
void start_hide_worker(const desktop::AppHandle& app);

}  // namespace zefo::widget
