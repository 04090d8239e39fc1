// The start-up task and the interface's start and stop commands.
//
// One run of the start-up sequence at a time: a run, once begun, owns the
// child slots, the backend port and the progress record until it ends. A
// `start_backend` (or any other start) that arrives while a run is under way
// joins that run: it changes nothing and the caller follows the run's
// progress in SetupStatus like any other.
#pragma once


#include "services/startup.hpp"
#include "state/backend_manager.hpp"

namespace zefo::services {

// The options every run of the process uses (the shell's defaults unless the
// application or a test sets others). Set before the first run.
void set_startup_options(StartupOptions options);
StartupOptions startup_options();

// True while a run of the start-up sequence is under way.
bool startup_run_active();

// Runs the sequence to its end (unless a run is already under way: then it
// returns at once) with `events` told of port changes, then tells `events`
// startup_finished(phase is "ready"). Reports nothing. `events` may be null.
rt::Task<void> startup_task(state::SharedBackendManager manager, state::SharedSetupStatus status,
                            state::SharedShellEvents events);

// startup_task, then events->start_run_finished().
rt::Task<void> start_backend_task(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                  state::SharedShellEvents events);

// Command `start_backend`: resets the record (keeping `source`) and starts
// start_backend_task in the background; returns at once. While a run is under
// way it joins that run and changes nothing.
rt::Task<void> start_backend(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                    state::SharedShellEvents events);

// Command `stop_backend`: under the BackendManager lock stops the backend's
// process tree, then the engine's. SetupStatus is left as it is.
rt::Task<void> stop_backend(state::SharedBackendManager manager);

}  // namespace zefo::services
