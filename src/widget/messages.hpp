// Acting on the widget page's messages (the command `widget_message`).
//
// Only the window "widget" is heard; each accepted message is handled on a
// worker thread (workers.hpp). "boot" starts the local services again
// through the start step the shell hands in, at most one such start at a
// time; "support:" sends a support report through the given reporter and
// tells the page the outcome with `supportSent`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "desktop/app.hpp"
#include "runtime/runtime.hpp"
#include "state/backend_manager.hpp"
#include "state/setup_status.hpp"
#include "state/shell_events.hpp"

namespace zefo::widget {

// Sends a support report with the given error text; true when it went
// through. The application shell hands in the support report of the bridge.
using SupportReporter = std::function<rt::Task<bool>(desktop::AppHandle, std::string)>;

// Runs the start-up sequence once with the shell's records, `events` hearing
// its news. The application shell hands in the service supervision's.
using StartServices =
    std::function<rt::Task<void>(state::SharedBackendManager, state::SharedSetupStatus, state::SharedShellEvents)>;

// What the page's messages act through. Without a reporter "support:" tells
// the page it failed; without a start step "boot" shows the main window.
struct MessageSteps {
    SupportReporter report_support;
    StartServices start_services;
    // True while a start-up run is under way (one that declines a second);
    // "boot" then changes nothing. Without it no run counts as under way.
    std::function<bool()> start_under_way;
};

// Drops the message unless `caller` is the window "widget"; otherwise hands
// it to a worker thread and returns at once. "key", "unkey" and "overlay"
// need no thread; "drag:" deltas that arrive while a move is under way are
// added up and applied together, in order with "dragend", by one worker.
void dispatch_widget_message(const desktop::AppHandle& app, const desktop::Window& caller, std::string msg,
                             MessageSteps steps);

// The same for a message already known to come from the widget: "save:",
// "size:", "clean:" and "approvals:" each go to a line of their own
// (workers.hpp post_latest), so the newest of each is neither dropped nor
// overtaken; the rest to the worker pool.
void post_widget_message(const std::optional<desktop::AppHandle>& app, std::string msg, MessageSteps steps);

// Acts on one message (on the calling thread). Without an application only
// the settings and the conversation are stored; nothing that needs a window,
// the tray or the services happens.
void handle_widget_message(const std::optional<desktop::AppHandle>& app, const std::string& msg,
                           const MessageSteps& steps);

// The last approvals count the page gave (clamped at 0), and whether a
// start asked for by "boot" is under way.
std::atomic<std::int64_t>& pending_approvals();
std::atomic<bool>& widget_boot_in_progress();

// Restarts the services through `start` when the last start failed or they
// are ready and no run is under way (a start under way is left alone, its
// record untouched; `events` hears the run's news), then clears
// widget_boot_in_progress.
rt::Task<void> widget_boot_task(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                state::SharedShellEvents events, StartServices start,
                                std::function<bool()> under_way = {});

// Sends the report, then evaluates supportSent(true|false) in the widget page.
rt::Task<void> notify_widget_support_sent(desktop::AppHandle app, std::string text, SupportReporter reporter);

}  // namespace zefo::widget
