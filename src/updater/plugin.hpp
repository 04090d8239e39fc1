// The "updater" facility of the application: the commands `check`,
// `download`, `install` and `download_and_install`, each run as a task on
// the runtime and answered when it ends; and the "resources" facility's
// `close`, which releases a handle the updater gave out.
//
//   check {headers?, timeout? (ms), proxy?, target?, allowDowngrades?}
//     -> null | {rid, currentVersion, version, date, body, rawJson}
//   download {rid, onEvent: channel, headers?, timeout?} -> bytesRid
//   install {updateRid, bytesRid} -> null, once the installer has finished
//   download_and_install {rid, onEvent, headers?, timeout?} -> null
//   resources|close {rid} -> null
#pragma once

#include <memory>

#include "desktop/app.hpp"
#include "updater/updater.hpp"

namespace zefo::updater {

struct Plugins {
    desktop::Plugin updater;
    desktop::Plugin resources;
};

// Both facilities share one table of handles, kept until released or until
// the process ends.
Plugins make_plugins(Settings settings);

}  // namespace zefo::updater
