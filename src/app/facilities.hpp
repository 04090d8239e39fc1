// The small facilities the application registers: process exit and restart
// and the signed updater.
#pragma once

#include <string_view>

#include "desktop/app.hpp"

namespace zefo::app {

// "process": `exit` {code?: integer in the 32-bit range, default 0} ends the
// application with that code; `restart` ends it and starts it again. Both go
// through the exit request, so the services are stopped first.
desktop::Plugin make_process_plugin(desktop::AppHandle app);

// "updater": `check`, `download`, `install` and `download_and_install` with
// the plugin settings' endpoint and key and this build's install command.
desktop::Plugin make_updater_plugin();

}  // namespace zefo::app
