// The "menu" facility: menus and their entries as GTK menus, kept in the
// calling window's resource table, popped up in a window or shown by a
// page-made tray icon.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "desktop/internal.hpp"
#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/common.hpp"
#include "desktop/plugins/images.hpp"
#include "desktop/plugins/menu_model.hpp"
#include "desktop/resources.hpp"

namespace zefo::desktop::plugins {

using Json = nlohmann::ordered_json;
using Node = std::shared_ptr<MenuNode>;

namespace {

// Entries whose has_text() is false, and Submenus, are refused. An absent or empty text clears
// both the stored accelerator and the keys shown beside the label; any other text must parse, or
// the call fails with the node left as it was.
Expected<void> set_accelerator(const Invoke& call, MenuNode& node, const std::optional<std::string>& text) {
    if (!node.has_text() || node.kind == MenuNode::Kind::Submenu)
        return fail(invalid_args(call, "accelerator", std::string("a ") + kind_name(node.kind) + " has no accelerator"));
    // The item's child is only touched when GTK_IS_ACCEL_LABEL holds, so a label of another type
    // keeps the stored text but shows no keys.
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(node.widget));
    if (!text || text->empty()) {
        node.accelerator.clear();
        if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), 0, GdkModifierType(0));
        return {};
    }
    // Parsing comes before any change, so a text naming no key leaves the old accelerator both
    // stored and shown.
    auto parsed = parse_accelerator(*text);
    if (!parsed) return fail(invalid_args(call, "accelerator", quoted_name(*text) + " names no key"));
    node.accelerator = *text;
    // Shown beside the text; the page handles the keys itself.
    if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), parsed->first, parsed->second);
    return {};
}

// One counter for the whole process, starting at 1: the entries made get "menu-item-1",
// "menu-item-2" and so on, whichever window asks. Ids the page chooses are not checked against
// these.
std::string next_id() {
    static std::atomic<std::uint64_t> n{1};
    return "menu-item-" + std::to_string(n.fetch_add(1));
}

// The description of an entry with its id in the caller's table (added
// when the page has none for it yet).
Json describe_for(const Resources& table, const Node& node) {
    // A failed add still describes the entry, only without a resource id.
    auto rid = table.add(node, std::string(kMenuKind));
    return describe(*node, rid ? std::optional<std::uint32_t>(*rid) : std::nullopt);
}

// Puts entries into a menu at a position (past the end appends); an entry
// in another menu moves.
Expected<void> put(const Invoke& call, MenuNode& menu, std::vector<Node> entries, std::size_t position) {
    // Every entry is checked before any is inserted, so one bad entry leaves the menu unchanged.
    for (const auto& e : entries) {
        if (e->kind == MenuNode::Kind::Menu)
            return fail(invalid_args(call, "items", "a menu cannot be an entry of another; use a Submenu"));
        if (inside(&menu, e.get())) return fail(invalid_args(call, "items", "a submenu cannot hold itself"));
    }
    // The position grows by one per entry so they keep the list's order: [a, b] at position 2 puts
    // a at 2 and b at 3.
    for (auto& e : entries) {
        insert_entry(menu, std::move(e), position);
        ++position;
    }
    return {};
}

// The entries named by `items`: resource ids, or objects with a `rid`.
Expected<std::vector<Node>> read_entries(const Invoke& call, const Resources& table) {
    // An empty list gives no entries and is not an error; the same id listed twice yields the same
    // node twice.
    const auto& args = call.args();
    if (!args.is_object() || !args.contains("items"))
        return fail(invalid_args(call, "items", missing_key(call.command(), "items")));
    const auto& items = args["items"];
    if (!items.is_array()) return fail(invalid_args(call, "items", "expected a list of menu item ids"));
    std::vector<Node> out;
    for (const auto& item : items) {
        // An object without `rid` falls back to the object itself, which then fails the number
        // check below.
        const nlohmann::json& rid = item.is_object() && item.contains("rid") ? item["rid"] : item;
        // The bound is checked before the 32-bit read so that a larger number is refused, not
        // truncated into some other id.
        if (!rid.is_number_unsigned() || rid.get<std::uint64_t>() > UINT32_MAX)
            return fail(invalid_args(call, "items", "expected a list of menu item ids"));
        auto node = table.get<MenuNode>(rid.get<std::uint32_t>(), kMenuKind);
        if (!node) return fail(invalid_args(call, "items", node.error().message));
        out.push_back(std::move(*node));
    }
    return out;
}

// Most commands name the node by `rid`; `remove` also uses this for its `item`.
Expected<Node> node_arg(const Invoke& call, const Resources& table, std::string_view key = "rid") {
    ZEFO_TRY(const std::uint32_t rid, Args(call).u32(key));
    return table.get<MenuNode>(rid, kMenuKind);
}

// Only nodes whose holds_entries() is true pass, for the commands that read or change children.
Expected<Node> container_arg(const Invoke& call, const Resources& table) {
    auto node = node_arg(call, table);
    if (!node) return node;
    if (!(*node)->holds_entries())
        return fail(invalid_args(call, "rid", std::string("a ") + kind_name((*node)->kind) + " holds no entries"));
    return node;
}

// Every argument, including the icon and the listed entries, is read and checked before any widget
// is built.
Expected<Node> make_node(const Invoke& call, const Resources& table) {
    Args args(call);
    ZEFO_TRY(const std::string kind_text, args.text("kind"));
    auto kind = kind_from_name(kind_text);
    if (!kind)
        return fail(invalid_args(call, "kind",
                                "unknown kind " + quoted_name(kind_text) + ": Menu, MenuItem, Check, Icon, Separator or Submenu"));
    ZEFO_TRY(const auto id, args.optional_text("id"));
    ZEFO_TRY(const auto text, args.optional_text("text"));
    ZEFO_TRY(const auto enabled, args.optional_bool("enabled"));
    ZEFO_TRY(const auto checked, args.optional_bool("checked"));
    ZEFO_TRY(const auto accelerator, args.optional_text("accelerator"));
    ZEFO_TRY(const auto icon, icon_arg(call, table));
    std::vector<Node> entries;
    // `items` is accepted only for a Menu or a Submenu; null counts as absent.
    if (call.args().contains("items") && !call.args()["items"].is_null()) {
        if (*kind != MenuNode::Kind::Menu && *kind != MenuNode::Kind::Submenu)
            return fail(invalid_args(call, "items", std::string("a ") + kind_name(*kind) + " holds no entries"));
        ZEFO_TRY(entries, read_entries(call, table));
    }

    auto node = std::make_shared<MenuNode>();
    node->kind = *kind;
    // next_id() is evaluated even when the page gives an id, so the counter advances for every new
    // entry.
    node->id = id.value_or(next_id());
    node->app = call.window().state()->app;
    node->window_label = call.window().label();
    const std::string label = text.value_or("");
    // Each kind gets its GTK widget. A Check starts unchecked unless `checked` says otherwise. An
    // Icon uses the deprecated image menu item with its image always shown. A Submenu is a plain
    // item with a menu of its own attached, and the node keeps its own reference to that menu.
    switch (*kind) {
        case MenuNode::Kind::Menu: node->widget = gtk_menu_new(); break;
        case MenuNode::Kind::Item: node->widget = gtk_menu_item_new_with_label(label.c_str()); break;
        case MenuNode::Kind::Check:
            node->widget = gtk_check_menu_item_new_with_label(label.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(node->widget), checked.value_or(false));
            break;
        case MenuNode::Kind::Icon:
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            node->widget = gtk_image_menu_item_new_with_label(label.c_str());
            gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(node->widget), TRUE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            break;
        case MenuNode::Kind::Separator: node->widget = gtk_separator_menu_item_new(); break;
        case MenuNode::Kind::Submenu:
            node->widget = gtk_menu_item_new_with_label(label.c_str());
            node->submenu = gtk_menu_new();
            g_object_ref_sink(node->submenu);
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(node->widget), node->submenu);
            break;
    }
    // Sinking the floating reference makes the node own the widget, so it survives being taken out
    // of a menu and put into another.
    g_object_ref_sink(node->widget);
    gtk_widget_show(node->widget);
    // Only entries with text get a sensitivity and click handling; `enabled` defaults to true.
    if (node->has_text()) {
        gtk_widget_set_sensitive(node->widget, enabled.value_or(true));
        connect_clicks(node);
    }
    // An icon argument given for any other kind is read and checked but not used.
    if (*kind == MenuNode::Kind::Icon && icon) {
        node->icon = icon;
        show_icon(*node);
    }
    // The accelerator is set only now because it reaches into the label child of the finished
    // widget; its error reads as an `accelerator` argument error.
    if (accelerator) ZEFO_TRY(set_accelerator(call, *node, accelerator));
    // Nested entries go in from position 0, in the order listed.
    if (!entries.empty()) ZEFO_TRY(put(call, *node, std::move(entries), 0));
    return node;
}

// The window named by `window`, else the caller's.
Expected<Window> window_arg(const Invoke& call, const AppHandle& app) {
    // A label that no window has comes back as find_window's error.
    ZEFO_TRY(const auto label, Args(call).optional_text("window"));
    if (!label) return call.window();
    return app.find_window(*label);
}

// Pops the menu up in a window: at `at` ({x, y}, physical pixels within
// its web view), else where the pointer is.
Expected<void> popup(const Invoke& call, const AppHandle& app, MenuNode& menu) {
    // Only a Menu pops up, and not while it serves as a window's menu bar.
    if (menu.kind != MenuNode::Kind::Menu)
        return fail(invalid_args(call, "rid", std::string("a ") + kind_name(menu.kind) + " cannot pop up; use a Menu"));
    if (menu.bar) return fail("the menu is the menu bar of window `" + menu.bar_window + "`");
    ZEFO_TRY(const Window target, window_arg(call, app));
    detail::WindowState& ws = *target.state();
    if (!ws.webview) return fail("window `" + ws.label + "` is gone");
    GtkWidget* view = GTK_WIDGET(ws.webview);
    GdkWindow* gdk = gtk_widget_get_window(view);
    if (!gdk || !gtk_widget_get_visible(ws.window))
        return fail("window `" + ws.label + "` is not shown: a menu pops up only over a shown window");
    // `at` is in physical pixels and GTK places the rectangle in logical ones: x 300 on a scale
    // factor of 2 becomes 150.
    const int scale = gtk_widget_get_scale_factor(view);
    // A 1 x 1 rectangle at the point, with both gravities north-west, puts the menu's top-left
    // corner at that point.
    GdkRectangle at{0, 0, 1, 1};
    const auto& args = call.args();
    if (args.contains("at") && !args["at"].is_null()) {
        const auto& p = args["at"];
        if (!p.is_object() || !p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number())
            return fail(invalid_args(call, "at", "expected a position {x, y}"));
        at.x = int(p["x"].get<double>() / scale);
        at.y = int(p["y"].get<double>() / scale);
    } else {
        // The pointer position is taken relative to the web view's window; without a seat or a
        // pointer the menu opens at 0, 0.
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer) gdk_window_get_device_position(gdk, pointer, &at.x, &at.y, nullptr);
    }
    GtkMenu* gtk = GTK_MENU(menu.widget);
    // A menu already open is popped down first, so a second popup moves it rather than stacking.
    if (gtk_widget_get_visible(menu.widget)) gtk_menu_popdown(gtk);
    gtk_menu_popup_at_rect(gtk, gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
    return {};
}

// Window labels to the Menu each shows as its menu bar.
using WindowMenus = std::map<std::string, std::weak_ptr<MenuNode>, std::less<>>;

// Shows a Menu as the menu bar of a window (the calling one, or `window`),
// above its web view, in place of the one it showed. The bar goes when the
// page closes the menu or is replaced.
Expected<void> set_window_menu(const Invoke& call, const AppHandle& app, const Node& menu, WindowMenus& shown) {
    // Only a Menu can be a bar, and not one that a tray icon shows.
    if (menu->kind != MenuNode::Kind::Menu)
        return fail(invalid_args(call, "rid", std::string("a ") + kind_name(menu->kind) + " cannot be a menu bar; use a Menu"));
    if (menu->trays > 0) return fail(invalid_args(call, "rid", "the menu is shown by a tray icon"));
    ZEFO_TRY(const Window target, window_arg(call, app));
    detail::WindowState& ws = *target.state();
    if (!ws.window || !ws.webview) return fail("window `" + ws.label + "` is gone");
    // The window's content becomes a column: the menu bar, then the page.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(ws.window));
    GtkWidget* box = child;
    if (!GTK_IS_BOX(child)) {
        box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        g_object_ref(child);
        gtk_container_remove(GTK_CONTAINER(ws.window), child);
        gtk_box_pack_end(GTK_BOX(box), child, TRUE, TRUE, 0);
        g_object_unref(child);
        gtk_container_add(GTK_CONTAINER(ws.window), box);
        gtk_widget_show(box);
    }
    // Menus already freed leave expired pointers behind; dropping them keeps the map to live bars.
    std::erase_if(shown, [](const auto& entry) { return entry.second.expired(); });
    // A different menu already shown in this window is taken back first; the same menu set again
    // is not.
    if (auto before = shown[ws.label].lock(); before && before != menu) take_back_menu_bar(*before);
    // When the menu was the bar of another window, that window's record goes, so no two labels map
    // to the same menu.
    if (menu->bar && menu->bar_window != ws.label) shown.erase(menu->bar_window);
    show_as_menu_bar(*menu, GTK_BOX(box), ws.label);
    shown[ws.label] = menu;
    return {};
}

// Whether the entry has the text (or state) a command reads or sets.
Expected<void> needs_text(const Invoke& call, const MenuNode& n, std::string_view what) {
    // Separators and other entries without text fail here with an `rid` error naming their kind
    // and what they lack.
    if (n.has_text()) return {};
    return fail(invalid_args(call, "rid", std::string("a ") + kind_name(n.kind) + " has no " + std::string(what)));
}

Expected<void> needs_check(const Invoke& call, const MenuNode& n) {
    if (n.kind == MenuNode::Kind::Check) return {};
    return fail(invalid_args(call, "rid", std::string("a ") + kind_name(n.kind) + " has no check mark"));
}

// A flag the command needs although its reader takes null for absent.
Expected<bool> required_flag(const Invoke& call, std::string_view key) {
    // optional_bool gives no value for absent or null; a set command needs one, so that case
    // becomes the missing-key error.
    ZEFO_TRY(const auto flag, Args(call).optional_bool(key));
    if (!flag)
        return fail(invalid_args(call, key, missing_key(call.command(), key)));
    return *flag;
}

// The commands on one entry named by `rid`.
void add_entry_commands(PluginCommands& commands) {
    commands["text"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Node n, node_arg(call, Resources(call)));
        ZEFO_TRY(needs_text(call, *n, "text"));
        // A null label reads as the empty string.
        const char* t = gtk_menu_item_get_label(GTK_MENU_ITEM(n->widget));
        return Json(t ? t : "");
    };
    // The new text is read before the kind is checked, so a missing `text` is reported first.
    commands["set_text"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Node n, node_arg(call, Resources(call)));
        ZEFO_TRY(const std::string text, Args(call).text("text"));
        ZEFO_TRY(needs_text(call, *n, "text"));
        gtk_menu_item_set_label(GTK_MENU_ITEM(n->widget), text.c_str());
        return nullptr;
    };
    commands["is_enabled"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Node n, node_arg(call, Resources(call)));
        ZEFO_TRY(needs_text(call, *n, "state"));
        return bool(gtk_widget_get_sensitive(n->widget));
    };
    commands["set_enabled"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Node n, node_arg(call, Resources(call)));
        ZEFO_TRY(const bool enabled, required_flag(call, "enabled"));
        ZEFO_TRY(needs_text(call, *n, "state"));
        gtk_widget_set_sensitive(n->widget, enabled);
        return nullptr;
    };
    commands["is_checked"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Node n, node_arg(call, Resources(call)));
        ZEFO_TRY(needs_check(call, *n));
        return bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(n->widget)));
    };
    commands["set_checked"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Node n, node_arg(call, Resources(call)));
        ZEFO_TRY(const bool checked, required_flag(call, "checked"));
        ZEFO_TRY(needs_check(call, *n));
        // Changing the mark activates the item in GTK: that is no click.
        n->quiet = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(n->widget), checked);
        n->quiet = false;
        return nullptr;
    };
    commands["set_accelerator"] = [](const Invoke& call) -> Answer {
        ZEFO_TRY(const Node n, node_arg(call, Resources(call)));
        ZEFO_TRY(const auto text, Args(call).optional_text("accelerator"));
        ZEFO_TRY(set_accelerator(call, *n, text));
        return nullptr;
    };
    commands["set_icon"] = [](const Invoke& call) -> Answer {
        Resources table(call);
        ZEFO_TRY(const Node n, node_arg(call, table));
        // Only Icon items take an icon; an absent or null `icon` sets a null image, which
        // show_icon then shows.
        if (n->kind != MenuNode::Kind::Icon)
            return fail(invalid_args(call, "rid", std::string("a ") + kind_name(n->kind) + " has no icon; use an Icon item"));
        ZEFO_TRY(n->icon, icon_arg(call, table));
        show_icon(*n);
        return nullptr;
    };
}

// Puts the entries of `items` into the menu named by `rid`: at the end, at
// the start, or at `position`.
Answer add_entries(const Invoke& call) {
    Resources table(call);
    ZEFO_TRY(const Node menu, container_arg(call, table));
    // `prepend` starts at 0, `append` at the current end, and `insert` at the given position,
    // where anything past the end appends.
    std::size_t position = call.command() == "prepend" ? 0 : menu->children.size();
    if (call.command() == "insert") {
        ZEFO_TRY(position, Args(call).u32("position"));
    }
    ZEFO_TRY(auto entries, read_entries(call, table));
    ZEFO_TRY(put(call, *menu, std::move(entries), position));
    return nullptr;
}

}  // namespace

Plugin make_menu_plugin(AppHandle app) {
    // The map holds weak pointers, so showing a menu as a bar does not keep it alive after the
    // page closes it.
    auto shown = std::make_shared<WindowMenus>();  // event-loop thread only
    PluginCommands commands;
    // macOS's application menu bar, shared by all windows, with its help
    // and window menus, and the default menu of the system's predefined
    // entries (About, Hide, Services, Quit...) made for it.
    for (const char* name : {"set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_windows_menu_for_nsapp", "create_default"})
        commands[name] = [](const Invoke& call) -> Answer { return fail(not_supported(call)); };
    // The node is added to the table only after make_node has succeeded; the answer gives both its
    // resource id and its entry id.
    commands["new"] = [](const Invoke& call) -> Answer {
        Resources table(call);
        ZEFO_TRY(const Node node, make_node(call, table));
        ZEFO_TRY(const std::uint32_t rid, table.add(node, std::string(kMenuKind)));
        Json out = Json::object();
        out["rid"] = rid;
        out["id"] = node->id;
        return out;
    };
    for (const char* name : {"append", "prepend", "insert"}) commands[name] = add_entries;
    commands["remove"] = [](const Invoke& call) -> Answer {
        Resources table(call);
        ZEFO_TRY(const Node menu, container_arg(call, table));
        ZEFO_TRY(const Node item, node_arg(call, table, "item"));
        // Only a direct child counts: an entry nested inside a Submenu of this menu is refused.
        if (item->parent != menu.get()) return fail(invalid_args(call, "item", "the item is not in this menu"));
        detach(item);
        return nullptr;
    };
    commands["remove_at"] = [](const Invoke& call) -> Answer {
        Resources table(call);
        ZEFO_TRY(const Node menu, container_arg(call, table));
        ZEFO_TRY(const std::uint32_t at, Args(call).u32("position"));
        // A position past the end answers null without error.
        if (at >= menu->children.size()) return nullptr;
        // The copy keeps the entry alive after detach takes it out of the children, so it can
        // still be described.
        Node item = menu->children[at];
        detach(item);
        return describe_for(table, item);
    };
    commands["items"] = [](const Invoke& call) -> Answer {
        Resources table(call);
        ZEFO_TRY(const Node menu, container_arg(call, table));
        Json out = Json::array();
        for (const auto& child : menu->children) out.push_back(describe_for(table, child));
        return out;
    };
    commands["get"] = [](const Invoke& call) -> Answer {
        Resources table(call);
        ZEFO_TRY(const Node menu, container_arg(call, table));
        ZEFO_TRY(const std::string id, Args(call).text("id"));
        Node found = find_entry(*menu, id);
        // An id found nowhere in the menu answers null.
        return found ? describe_for(table, found) : Json(nullptr);
    };
    commands["set_as_window_menu"] = [app, shown](const Invoke& call) -> Answer {
        ZEFO_TRY(const Node menu, node_arg(call, Resources(call)));
        ZEFO_TRY(set_window_menu(call, app, menu, *shown));
        return nullptr;
    };
    commands["popup"] = [app](const Invoke& call) -> Answer {
        ZEFO_TRY(const Node menu, node_arg(call, Resources(call)));
        ZEFO_TRY(popup(call, app, *menu));
        return nullptr;
    };
    // The per-entry commands share this table with the menu commands, so their names must not
    // collide with those above.
    add_entry_commands(commands);
    return command_plugin("menu", std::move(commands));
}

}  // namespace zefo::desktop::plugins
