#include "app/shell_guard.hpp"

#include "desktop/engine_abort.hpp"
#include "platform/guard.hpp"

namespace zefo::app {

void start_shell_guard() {
    platform::start_process_guard();
    desktop::on_engine_launch_abort(&platform::ask_guard_to_restart);
}

}  // namespace zefo::app
