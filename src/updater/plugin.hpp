// The "updater" facility of the application: the commands `check`,
// `download`, `install` and `download_and_install`, each run as a task on
// the runtime and answered when it ends. Found updates and downloads are
// handles in the calling window's resource table (desktop/resources.hpp):
// `resources|close` releases one, and the rest go with the page.
//
//   check {headers?, timeout? (ms), proxy?, target?, allowDowngrades?}
//     -> null | {rid, currentVersion, version, date, body, rawJson}
//   download {rid, onEvent: channel, headers?, timeout?, proxy?} -> bytesRid
//   install {updateRid, bytesRid} -> null, once the installer has finished
//   download_and_install {rid, onEvent, headers?, timeout?, proxy?} -> null
// `proxy` replaces the proxy variables for that call's requests; a malformed
// address is refused before anything is fetched.
#pragma once

#include <memory>

#include "desktop/app.hpp"
#include "updater/updater.hpp"

namespace zefo::updater {

desktop::Plugin make_plugin(Settings settings);

}  // namespace zefo::updater
