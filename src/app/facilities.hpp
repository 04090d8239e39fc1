// The small facilities the application registers: what the package reports
// about itself, process exit and restart and the signed updater.
#pragma once

#include <string_view>

#include "desktop/app.hpp"
#include "desktop/plugins/builtins.hpp"
#include "updater/updater.hpp"

namespace zefo::app {

// What "app" answers about the package: its id, name and this build's
// version, installed as a Debian package.
desktop::plugins::PackageInfo app_package_info();

// "process": `exit` {code?: integer in the 32-bit range, default 0} ends the
// application with that code; `restart` ends it and starts it again. Both go
// through the exit request, so the services are stopped first.
desktop::Plugin make_process_plugin(desktop::AppHandle app);

// The updater's settings of this build, before the plugin settings are read
// over them: the running version, the size limit and the install command.
updater::Settings updater_settings();

// "updater": `check`, `download`, `install` and `download_and_install` with
// the plugin settings' endpoint and key and this build's install command.
desktop::Plugin make_updater_plugin();

}  // namespace zefo::app
