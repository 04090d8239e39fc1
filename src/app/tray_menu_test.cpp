/*
 * Checks the tray menu against a table of expected entries for both states of the widget check
 * item. Also checks that only the four exact identifiers map to actions, while near-misses map to
 * None.
 */
#include "app/tray_menu.hpp"

#include <gtest/gtest.h>

namespace zefo::app {
namespace {

using Kind = desktop::MenuEntry::Kind;

TEST(TrayMenu, SevenEntriesInOrderWithTheirTextsAndStates) {
    // Both flag values go through the same table, so the only thing that may change is the checked
    // state of the third entry.
    for (bool checked : {true, false}) {
        const auto menu = tray_menu_entries(checked);
        struct Want {
            Kind kind;
            const char* id;
            const char* text;
            bool enabled;
        };
        const Want want[] = {
            {Kind::Item, "show", "Mostrar / Ocultar", true},
            {Kind::Item, "whatsapp", "WhatsApp", true},
            {Kind::Check, "widget", "Widget na mesa", true},
            {Kind::Separator, "", "", true},
            {Kind::Item, "health", "Status: iniciando...", false},
            {Kind::Separator, "", "", true},
            {Kind::Item, "quit", "Sair do Zefo", true},
        };
        ASSERT_EQ(menu.size(), std::size(want));
        for (std::size_t i = 0; i < menu.size(); ++i) {
            EXPECT_EQ(menu[i].kind, want[i].kind) << i;
            EXPECT_EQ(menu[i].id, want[i].id) << i;
            EXPECT_EQ(menu[i].text, want[i].text) << i;
            // A separator's enabled flag is not part of the menu's contract, so it is compared
            // only for plain and check items.
            if (menu[i].kind != Kind::Separator) {
                EXPECT_EQ(menu[i].enabled, want[i].enabled) << i;
            }
        }
        // Index 2 is the widget check item, whose checked state must follow the argument.
        EXPECT_EQ(menu[2].checked, checked);
    }
}

TEST(TrayMenu, ClickActionsByExactId) {
    EXPECT_EQ(tray_action_for("show"), TrayAction::ToggleMain);
    EXPECT_EQ(tray_action_for("whatsapp"), TrayAction::OpenWhatsapp);
    EXPECT_EQ(tray_action_for("widget"), TrayAction::ToggleWidget);
    EXPECT_EQ(tray_action_for("quit"), TrayAction::Quit);
    // Case changes, a trailing space, the empty string, the tray's own id "main" and the disabled
    // health row all fall through to None.
    for (const char* other : {"health", "Quit", "quit ", "", "main"})
        EXPECT_EQ(tray_action_for(other), TrayAction::None) << other;
}

}  // namespace
}  // namespace zefo::app
