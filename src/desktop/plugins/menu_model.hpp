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

}  // namespace zefo::desktop::plugins
