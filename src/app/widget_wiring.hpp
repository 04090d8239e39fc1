// Where the application shell meets the desktop widget: the widget's steps
// for the setup hook, the tray and the shell's events.
#pragma once

#include "app/subsystem_steps.hpp"

namespace zefo::app {

WidgetSteps widget_steps();

}  // namespace zefo::app
