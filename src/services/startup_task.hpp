// The start-up task and the interface's start and stop commands.
//
// One run of the start-up sequence at a time: a run, once begun, owns the
// child slots, the backend port and the progress record until it ends. A
// `start_backend` (or any other start) that arrives while a run is under way
// joins that run: it changes nothing and the caller follows the run's
// progress in SetupStatus like any other.
#pragma once

#include <functional>
#include <string>

#include "services/startup.hpp"

namespace zefo::services {

// Seams towards the desktop widget, which is wired by the application:
// run on a short-lived thread after a run that ended "ready" (the widget gets
// the backend's address and key again), and after each run started by
// `start_backend` (the widget's late enabling). Both do nothing until set.
void set_widget_refresh_hook(std::function<void()> hook);
void set_enable_widget_hook(std::function<void()> hook);

// The options every run of the process uses (the shell's defaults unless the
// application or a test sets others). Set before the first run.
void set_startup_options(StartupOptions options);
StartupOptions startup_options();

// True while a run of the start-up sequence is under way.
bool startup_run_active();

// Runs the sequence to its end (unless a run is already under way: then it
// returns at once), then, when the phase is "ready", starts the widget
// refresh on a thread of its own. Reports nothing.
rt::Task<void> startup_task(state::SharedBackendManager manager, state::SharedSetupStatus status);

// startup_task, then the widget's late enabling.
rt::Task<void> start_backend_task(state::SharedBackendManager manager, state::SharedSetupStatus status);

// Command `start_backend`: resets the record (keeping `source`) and starts
// start_backend_task in the background; answers "null" at once. While a run
// is under way it joins that run and changes nothing.
rt::Task<std::string> start_backend(state::SharedBackendManager manager, state::SharedSetupStatus status);

// Command `stop_backend`: under the BackendManager lock stops the backend's
// process tree, then the engine's; answers "null". SetupStatus is left as it is.
rt::Task<std::string> stop_backend(state::SharedBackendManager manager);

}  // namespace zefo::services
