// WebKitGTK 2.50 ends the whole UI process when a content process dies
// before it has sent the engine its id (the first thing it does once its
// libraries are loaded): the engine's launcher calls g_error
// ("readPIDFromPeer: Unexpected short read from PID socket") and GLib
// aborts right after the message is written. Nothing can keep the shell
// alive then; the log writer installed here lets it act in those last
// moments, telling this end apart from a fault of its own.
#pragma once

#include <string_view>

namespace zefo::desktop {

// Installs the process's GLib log writer: every message is written exactly
// as GLib's default writer writes it, but the engine's fatal launch error is
// first handed to `on_abort`, which must do little (no allocation, no lock,
// nothing that blocks). Call before GTK starts; GLib takes one writer per
// process, so a later call only replaces `on_abort`.
void on_engine_launch_abort(void (*on_abort)());

// Whether a message of GLib's error level, or another level, is that error.
bool is_engine_launch_abort(bool error_level, std::string_view message);

}  // namespace zefo::desktop
