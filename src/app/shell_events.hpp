// The shell's observer of the news from below: a port change or a start-up
// run that ended ready pushes the backend's address and key into the widget
// page; a run begun by `start_backend` turns the widget on late. Each step
// runs on a short-lived thread of its own, so the caller never waits for the
// widget.
#pragma once

#include "app/subsystem_steps.hpp"
#include "state/shell_events.hpp"

namespace zefo::app {

// Steps left empty (no widget in this build) are skipped.
// The steps act in `app`.
state::SharedShellEvents make_shell_events(const desktop::AppHandle& app, const WidgetSteps& widget);

}  // namespace zefo::app
