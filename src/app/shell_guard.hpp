// The guard of the shell's process tree (platform/guard.hpp), started first
// thing in main, with the one end it follows by a new start: WebKitGTK's
// abort at a content process's start (desktop/engine_abort.hpp).
#pragma once

namespace zefo::app {

// Forks the guard, installs the log writer that asks it for a restart when
// the engine aborts the shell, and makes a SIGSEGV the engine does not take
// for its own end the shell (platform::die_of_unhandled_segv). Call once,
// from main, before any thread is started and before GTK starts.
void start_shell_guard();

}  // namespace zefo::app
