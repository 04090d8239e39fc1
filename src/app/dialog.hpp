// The "dialog" facility: `open`, a native file chooser.
//
// Arguments (all optional): title, multiple (bool), directory (bool),
// defaultPath (a folder or file to start in), filters ([{name, extensions}]).
// Answers null when the user cancels, else the chosen path, or a list of
// paths when `multiple` is true.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app.hpp"
#include "desktop/file_dialog.hpp"

namespace zefo::app {

// The dialog the call's arguments describe; a missing title is "Abrir
// arquivo" ("Escolher pasta" for folders).
desktop::FileDialogOptions file_dialog_options(const nlohmann::json& args);

// The answer to the page: null when cancelled, the list of paths when
// `multiple`, else the one path.
nlohmann::json file_dialog_answer(const std::optional<std::vector<std::string>>& chosen, bool multiple);

desktop::Plugin make_dialog_plugin();

}  // namespace zefo::app
