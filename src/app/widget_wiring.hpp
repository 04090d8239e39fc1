// Where the application shell meets the desktop widget: the widget's steps
// for the setup hook, the tray and the service supervision, and its nine
// commands for the command table.
#pragma once

#include "app/commands.hpp"
#include "app/subsystem_steps.hpp"
#include "widget/messages.hpp"

namespace zefo::app {

WidgetSteps widget_steps();

// toggle_widget, show_widget, hide_widget, widget_status, widget_look,
// toggle_overlay, hide_overlay, get_overlay_conversation (tasks) and
// widget_message (answered at once on the event-loop thread). "support:"
// messages of the widget page go to `reporter`; without one they fail.
void add_widget_commands(CommandTable& table, widget::SupportReporter reporter);

}  // namespace zefo::app
