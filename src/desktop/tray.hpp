#pragma once
// Tray icon with a menu. Handles are cheap to copy and usable from any
// thread: changes are carried out on the event-loop thread while the caller
// waits, and failures come back as errors. Clicks on a disabled item never
// reach the menu handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"

namespace zefo::desktop {

class AppHandle;

// An image from straight (not premultiplied) RGBA pixels, row by row.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

struct MenuEntry {
    enum class Kind { Item, Check, Separator };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;  // Check only

    static MenuEntry item(std::string id, std::string text, bool enabled = true) {
        return {Kind::Item, std::move(id), std::move(text), enabled, false};
    }
    static MenuEntry check(std::string id, std::string text, bool checked, bool enabled = true) {
        return {Kind::Check, std::move(id), std::move(text), enabled, checked};
    }
    static MenuEntry separator() { return {Kind::Separator, {}, {}, true, false}; }
};

using TrayMenuHandler = std::function<void(const AppHandle&, const std::string& id)>;

struct TrayConfig {
    std::string id;
    std::string tooltip;
    std::optional<Image> icon;
    std::vector<MenuEntry> menu;  // in order, top to bottom
    TrayMenuHandler on_menu;      // runs on the event-loop thread
    // What the desktop calls the item: its Id on the bus and the accessible
    // description of its icon (what a screen reader says). Empty: `id`.
    std::string name;
    // A name of the icon theme, shown instead of `icon` where the theme has
    // it (an installed copy); `icon` goes to the tray host as a file.
    std::string icon_name;
};

namespace detail {
struct TrayState;
struct MenuItemState;
}  // namespace detail

// One item of a tray menu (not a separator).
class MenuItem {
public:
    explicit MenuItem(std::shared_ptr<detail::MenuItemState> state);
    const std::string& id() const;
    Expected<void> set_text(const std::string& text) const;
    Expected<void> set_enabled(bool enabled) const;
    Expected<void> set_checked(bool checked) const;  // check items only
    Expected<bool> is_checked() const;

private:
    std::shared_ptr<detail::MenuItemState> state_;
};

class TrayIcon {
public:
    explicit TrayIcon(std::shared_ptr<detail::TrayState> state);
    const std::string& id() const;
    Expected<void> set_tooltip(const std::string& tooltip) const;
    Expected<void> set_icon(const Image& icon) const;
    // The item with this id, if the menu has one.
    std::optional<MenuItem> item(const std::string& id) const;
    // Inserts an entry at a position of the menu (0 = top; past the end
    // appends). An item whose id the menu already holds is moved there.
    Expected<MenuItem> insert(std::size_t index, const MenuEntry& entry) const;
    // Ids of the menu's entries in order ("" for separators).
    Expected<std::vector<std::string>> menu_ids() const;

private:
    std::shared_ptr<detail::TrayState> state_;
};

}  // namespace zefo::desktop
