#pragma once
// Menus a page builds (this directory only): a menu, or one of its entries
// (a plain item, a check item, an item with an icon, a separator, or a
// submenu, which is an entry that holds entries). Each node owns its GTK
// widget; a menu or submenu holds its entries, in order. Clicks on items
// reach the page of the window that made them as the event "menu-event"
// with the payload {id}.
//
// Event-loop thread only: nodes are made, changed and released there (the
// resource table that holds them is emptied there).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "desktop/tray.hpp"

namespace zefo::desktop::detail {
struct AppState;
}

namespace zefo::desktop::plugins {

inline constexpr std::string_view kMenuKind = "a menu or menu item";
inline constexpr const char* kMenuEvent = "menu-event";

struct MenuNode {
    enum class Kind { Menu, Item, Check, Icon, Separator, Submenu };

    MenuNode() = default;
    MenuNode(const MenuNode&) = delete;
    MenuNode& operator=(const MenuNode&) = delete;
    ~MenuNode();

    Kind kind = Kind::Item;
    std::string id;
    std::weak_ptr<detail::AppState> app;
    std::string window_label;  // whose page hears its clicks
    GtkWidget* widget = nullptr;   // a GtkMenu for Menu, else the entry's menu item (a reference of ours)
    GtkWidget* submenu = nullptr;  // Submenu: the GtkMenu it opens (a reference of ours)
    // A Menu shown as a window's menu bar: the GtkMenuBar its entries are in
    // meanwhile (a reference of ours), and that window's label.
    GtkWidget* bar = nullptr;
    std::string bar_window;
    int trays = 0;  // the tray icons showing this Menu
    std::vector<std::shared_ptr<MenuNode>> children;  // Menu and Submenu
    MenuNode* parent = nullptr;  // the menu or submenu holding it
    std::shared_ptr<const Image> icon;  // Icon
    std::string accelerator;
    bool quiet = false;  // set while the code changes a check mark

    bool holds_entries() const { return kind == Kind::Menu || kind == Kind::Submenu; }
    bool has_text() const { return kind != Kind::Menu && kind != Kind::Separator; }
    GtkMenuShell* shell() const;  // Menu and Submenu: where the entries go
};

// "Menu", "MenuItem", "Check", "Icon", "Separator", "Submenu".
const char* kind_name(MenuNode::Kind kind);
std::optional<MenuNode::Kind> kind_from_name(std::string_view name);

// Sends the item's clicks to its window's page ("menu-event" {id}); clicks
// on a disabled item are dropped (a tray's D-Bus menu delivers them too).
void connect_clicks(const std::shared_ptr<MenuNode>& node);

// Shows the node's icon (an Icon item), scaled to the menu icon size.
void show_icon(MenuNode& node);

// "CmdOrCtrl+Shift+Q" as the toolkit's key and modifiers; nullopt when it
// names no key.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(const std::string& text);

// {rid, id, kind, text, enabled, accelerator, checked?} of a node.
nlohmann::ordered_json describe(const MenuNode& node, std::optional<std::uint32_t> rid);

// The first entry with this id, depth first through the submenus.
std::shared_ptr<MenuNode> find_entry(const MenuNode& menu, const std::string& id);

// Whether `node` is `container` or holds it, at any depth.
bool inside(const MenuNode* container, const MenuNode* node);

// Takes an entry out of the menu holding it, if any.
void detach(const std::shared_ptr<MenuNode>& node);

// Moves a Menu's entries into a menu bar packed at the top of `box`.
void show_as_menu_bar(MenuNode& menu, GtkBox* box, const std::string& window_label);
// Moves a menu bar's entries back into its Menu and removes the bar.
void take_back_menu_bar(MenuNode& menu);

// Puts an entry into a menu at a position (past the end appends), out of
// the menu that held it.
void insert_entry(MenuNode& menu, std::shared_ptr<MenuNode> entry, std::size_t position);

}  // namespace zefo::desktop::plugins
