// News the layers below the application shell give it.
//
// The shell makes one instance at start and hands it down: to the start-up
// task and the commands that begin runs, and through the application's
// managed state to the widget. Every hook does nothing unless the shell
// overrides it. Hooks run on the thread that made the news (a runtime
// worker, or whichever thread changed the port): they return quickly and
// start longer work elsewhere.
#pragma once

#include <cstdint>
#include <memory>

namespace zefo::state {

class ShellEvents {
public:
    virtual ~ShellEvents() = default;

    // The local backend's port changed to `port` (set_backend_port).
    virtual void backend_port_changed(std::uint16_t port) { (void)port; }
    // A run of the start-up sequence ended; `ready` when it ended in the
    // phase "ready".
    virtual void startup_finished(bool ready) { (void)ready; }
    // A run begun by the command `start_backend` ended (after
    // startup_finished).
    virtual void start_run_finished() {}
};

// Null = nobody listens.
using SharedShellEvents = std::shared_ptr<ShellEvents>;

}  // namespace zefo::state
