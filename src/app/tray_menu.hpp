// The tray icon "main" and its menu.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/tray.hpp"

namespace zefo::desktop {
class AppHandle;
}

namespace zefo::app {

inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = "Zefo";
inline constexpr std::string_view kHealthStartText = "Status: iniciando...";

// The menu, top to bottom: show, whatsapp, widget (check item), separator,
// health (a status line that can never be clicked), separator, quit.
std::vector<desktop::MenuEntry> tray_menu_entries(bool widget_checked);

// What a click on a menu entry does.
enum class TrayAction { ToggleMain, OpenWhatsapp, ToggleWidget, Quit, None };
TrayAction tray_action_for(std::string_view id);

}  // namespace zefo::app
