// The "dialog" facility: `open`, a native file chooser.
//
// Arguments (all optional): title, multiple (bool), directory (bool),
// defaultPath (a folder or file to start in), filters ([{name, extensions}]).
// Answers null when the user cancels, else the chosen path, or a list of
// paths when `multiple` is true.
#pragma once

#include "desktop/app.hpp"

namespace zefo::app {

desktop::Plugin make_dialog_plugin();

}  // namespace zefo::app
