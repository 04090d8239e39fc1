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
