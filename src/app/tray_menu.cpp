/*
 * Builds the tray menu as an ordered list of entries and maps a clicked entry's identifier back to
 * an action. The identifiers written into the menu must match the ones the lookup compares
 * against, or a click does nothing.
 */
#include "app/tray_menu.hpp"

namespace zefo::app {

using desktop::MenuEntry;

std::vector<MenuEntry> tray_menu_entries(bool widget_checked) {
    return {
        MenuEntry::item("show", "Mostrar / Ocultar"),
        MenuEntry::item("whatsapp", "WhatsApp"),
        MenuEntry::check("widget", "Widget na mesa", widget_checked),
        MenuEntry::separator(),
        MenuEntry::item("health", std::string(kHealthStartText), /*enabled=*/false),
        MenuEntry::separator(),
        MenuEntry::item("quit", "Sair do Zefo"),
    };
}

TrayAction tray_action_for(std::string_view id) {
    if (id == "show") return TrayAction::ToggleMain;
    if (id == "whatsapp") return TrayAction::OpenWhatsapp;
    if (id == "widget") return TrayAction::ToggleWidget;
    if (id == "quit") return TrayAction::Quit;
    // Any other identifier gives None. This includes the disabled health row, the separators'
    // empty id, and case or spacing variants.
    return TrayAction::None;
}

}  // namespace zefo::app
