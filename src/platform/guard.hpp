// What the shell's services start must end with the shell, however the shell
// ends (quit, crash, SIGKILL, log-out). The shell cannot act after SIGKILL,
// so a small guard process does it: started first thing in main, while the
// shell still has a single thread, it holds one end of a socket pair whose
// other end only the shell holds. The shell tells it each service's process
// group as the service starts and again when that group has ended; when the
// socket closes (the shell is gone, by any cause) the guard sends SIGTERM to
// every group still recorded, SIGKILL to what is left after a grace of 3 s,
// and ends. A clean quit stops the services first (backend, then engine),
// so the guard finds nothing to do.
//
// One end is followed by a new start: WebKitGTK 2.50 aborts the shell when
// a content process dies before it has sent the engine its id, a fault of
// the engine that no setting avoids. The shell's log writer recognises that
// abort and, in its last moments, asks the guard to start the shell again
// (ask_guard_to_restart). Once the shell has ended and its services have
// been ended as above, the guard starts the program at the path the shell
// was started from (restart_target in os.hpp, as the page's restart does)
// with the arguments and environment the shell was started with, within the
// bound of guard_restarts.hpp, and ends. Any other end is never followed by
// a start.
//
// As a second line, every process a service starts carries the variable
// `kRunMarkVariable` naming the shell run that started it (its pid and start
// time). A later start can tell from it, without any guess on reused ids,
// which processes an ended run left behind (see left_by_ended_run).
#pragma once

#include <string>

namespace zefo::platform {

// Forks the guard. Call once, from main, before any thread is started (the
// guard keeps running the code of this process). Without a guard (it could
// not be started, or a test runs the shell inside its own process) the
// calls below do nothing.
void start_process_guard();

// Records / forgets a process group for the guard. Safe from any thread.
void guard_process_group(int pgid);
void release_process_group(int pgid);

// Asks the guard to start the shell again once it has ended, and hands it
// this process's standard input, output and error for the new shell (and
// for the guard's word on it). Made for the moment just before an abort:
// one non-blocking send, no allocation, no lock.
void ask_guard_to_restart();

// "ZEFO_SHELL_RUN": the environment variable that names the run of the shell
// that started a service, "<pid>:<start time in clock ticks after boot>".
inline constexpr const char* kRunMarkVariable = "ZEFO_SHELL_RUN";

// This process's run mark.
const std::string& own_run_mark();

// Whether the process's environment carries the run mark of a shell that no
// longer runs (its pid is gone or now belongs to a process started at
// another time). False when the environment cannot be read (another user's
// process, or it ended) or carries no mark, or the mark's shell still runs.
bool left_by_ended_run(int pid);

}  // namespace zefo::platform
