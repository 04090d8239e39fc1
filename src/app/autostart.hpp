// The "autostart" facility: start at login through an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/zefo-desktop.desktop, else ~/.config/autostart)
// whose command starts this executable with "--hidden".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "desktop/app.hpp"

namespace zefo::app {

// The entry file; empty when neither XDG_CONFIG_HOME nor a home folder is known.
std::filesystem::path autostart_entry_path();

// The text of the entry for `executable` started with `args`, each quoted
// as the desktop entry format requires.
std::string autostart_entry_text(const std::filesystem::path& executable, const std::vector<std::string>& args);

Expected<void> enable_autostart(const std::filesystem::path& executable, const std::vector<std::string>& args);
Expected<void> disable_autostart();
bool autostart_enabled();

// The plugin registered as "autostart": `enable`, `disable`, `is_enabled`;
// `args` are the launch arguments written into the entry.
desktop::Plugin make_autostart_plugin(std::vector<std::string> args);

}  // namespace zefo::app
