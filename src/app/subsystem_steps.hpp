// The steps the shell calls into the desktop widget and the WhatsApp window.
// Each subsystem fills its steps when it is part of the build; an empty step
// means the subsystem is absent, and the shell then does without it: no
// widget window (its tray entry starts unchecked and does nothing), no
// WhatsApp window (its tray entry reports that it is not available), and a
// plugin "whatsapp" that takes no command.
#pragma once

#include <functional>
#include <vector>

#include "commands/command_table.hpp"
#include "desktop/app.hpp"

namespace zefo::app {

using commands::CommandTable;

struct WidgetSteps {
    // The `visible` flag of the stored widget settings (load_widget_settings).
    std::function<bool()> stored_visible;
    // Builds the widget window once, shown when `show` (create_widget_window).
    std::function<void(const desktop::AppHandle&, bool show)> create_window;
    // The tray's `widget` entry: starts the toggle on a short-lived worker
    // thread of its own and returns at once (start_toggle_worker).
    std::function<void(const desktop::AppHandle&)> start_toggle;
    // Pushes the backend's address and key into the widget page
    // (refresh_widget_accent): after each change of the backend port and
    // after a start-up run that ended ready.
    std::function<void(const desktop::AppHandle&)> refresh_page;
    // Turns the widget on when it is not yet (enable_widget_once): after
    // each start-up run the interface asked for.
    std::function<void(const desktop::AppHandle&)> enable_once;
};

struct WhatsappSteps {
    // Reopens the window, minimised, when the user had left it open
    // (reopen_whatsapp_window); reports its own errors.
    std::function<void(const desktop::AppHandle&)> reopen_window;
    // Shows the window, creating it when needed (show_whatsapp_window).
    std::function<Expected<void>(const desktop::AppHandle&)> show_window;
    // The command handler of the plugin "whatsapp" (whatsapp_plugin_handler).
    std::function<bool(const desktop::Invoke&)> plugin_handler;
};

struct SubsystemSteps {
    WidgetSteps widget;
    WhatsappSteps whatsapp;
    // Each adds its subsystem's commands to the command table.
    std::vector<std::function<void(CommandTable&)>> add_commands;
};

}  // namespace zefo::app
