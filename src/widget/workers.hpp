// The short-lived worker threads on which the widget's window actions run
// (tray toggle, commands, page messages, page loads, port changes, the end of
// a start-up run).
//
// Each action gets a detached thread of its own while fewer than
// kMaxWorkerThreads run. Beyond that the action waits in a queue of at most
// kMaxQueuedActions that the running threads take up before they end, so a
// flood of page messages (a drag sends one per frame; a hostile page may send
// thousands a second) never creates unbounded threads. An action arriving
// with the queue full is dropped with one line on stderr. The order of
// actions is not kept, as it is not between separate threads either.
//
// Actions that write a whole state (a file, the tray's count) go to a line
// of their own instead (post_latest): one thread per line runs them in the
// order posted, and an action still waiting when a newer one arrives on the
// same line is replaced by it, so a flood never drops the newest and an
// older write never lands after a newer one.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace zefo::widget {

inline constexpr std::size_t kMaxWorkerThreads = 8;
inline constexpr std::size_t kMaxQueuedActions = 256;

void start_worker(std::function<void()> action);

// Runs `action` on the line `line` after the action running there now;
// replaces an action that waits there. Never dropped (a line's thread is
// not counted against kMaxWorkerThreads; the lines are few and fixed).
void post_latest(std::string_view line, std::function<void()> action);

// Worker threads running at this moment (for tests and benchmarks).
std::size_t running_worker_threads();
// Waits until no worker thread runs and nothing is queued, at most `ms`
// milliseconds; true when idle (for tests).
bool wait_workers_idle(int ms);

}  // namespace zefo::widget
