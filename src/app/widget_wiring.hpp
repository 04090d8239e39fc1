// Where the application shell meets the desktop widget: the widget's steps
// for the setup hook, the tray and the shell's events, and what the widget
// page's messages act through.
#pragma once

#include "app/subsystem_steps.hpp"
#include "widget/messages.hpp"

namespace zefo::app {

WidgetSteps widget_steps();

// The given support reporter and the service supervision's start-up run.
widget::MessageSteps widget_message_steps(widget::SupportReporter report_support = {});

}  // namespace zefo::app
