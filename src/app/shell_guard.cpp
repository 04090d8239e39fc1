#include "app/shell_guard.hpp"

#include "desktop/engine_abort.hpp"
#include "platform/guard.hpp"
#include "platform/os.hpp"

namespace zefo::app {

void start_shell_guard() {
    platform::start_process_guard();
    // A SIGSEGV ends the shell, so the guard ends its services, also one
    // sent from outside once the web engine's handler is in place.
    platform::die_of_unhandled_segv();
    desktop::on_engine_launch_abort(&platform::ask_guard_to_restart);
}

}  // namespace zefo::app
