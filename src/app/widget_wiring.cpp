/*
 * Builds the two bundles of callbacks the shell hands to the desktop widget. The widget steps bind
 * settings, window, toggle, accent and enable functions. The message steps pair the caller's
 * support reporter with the start-up task services.
 */
#include "app/widget_wiring.hpp"

#include "services/startup_task.hpp"
#include "widget/settings.hpp"
#include "widget/state_push.hpp"
#include "widget/window.hpp"

namespace zefo::app {

WidgetSteps widget_steps() {
    WidgetSteps steps;
    // Reloads the stored settings on every call, so the result follows the saved value at call
    // time rather than at wiring time.
    steps.stored_visible = [] { return widget::load_widget_settings().visible; };
    steps.create_window = widget::create_widget_window;
    steps.start_toggle = widget::start_toggle_worker;
    // The shell's events run these on a thread of their own.
    steps.refresh_page = widget::refresh_widget_accent;
    steps.enable_once = widget::enable_widget_once;
    return steps;
}

widget::MessageSteps widget_message_steps(widget::SupportReporter report_support) {
    return {std::move(report_support), services::startup_task, services::startup_run_active};
}

}  // namespace zefo::app
