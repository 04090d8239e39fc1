// The "menu" facility: menus and their entries as GTK menus, kept in the
// calling window's resource table, popped up in a window or shown by a
// page-made tray icon.

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

Expected<void> set_accelerator(const Invoke& call, MenuNode& node, const std::optional<std::string>& text) {
    if (!node.has_text() || node.kind == MenuNode::Kind::Submenu)
        return fail(invalid_arg(call, "accelerator", std::string("a ") + kind_name(node.kind) + " has no accelerator"));
    GtkWidget* label = gtk_bin_get_child(GTK_BIN(node.widget));
    if (!text || text->empty()) {
        node.accelerator.clear();
        if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), 0, GdkModifierType(0));
        return {};
    }
    auto parsed = parse_accelerator(*text);
    if (!parsed) return fail(invalid_arg(call, "accelerator", "`" + *text + "` names no key"));
    node.accelerator = *text;
    // Shown beside the text; the page handles the keys itself.
    if (GTK_IS_ACCEL_LABEL(label)) gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), parsed->first, parsed->second);
    return {};
}

std::string next_id() {
    static std::atomic<std::uint64_t> n{1};
    return "menu-item-" + std::to_string(n.fetch_add(1));
}

// The description of an entry with its id in the caller's table (added
// when the page has none for it yet).
Json describe_for(const Resources& table, const Node& node) {
    auto rid = table.add(node, std::string(kMenuKind));
    return describe(*node, rid ? std::optional<std::uint32_t>(*rid) : std::nullopt);
}

// Puts entries into a menu at a position (past the end appends); an entry
// in another menu moves.
Expected<void> put(const Invoke& call, MenuNode& menu, std::vector<Node> entries, std::size_t position) {
    for (const auto& e : entries) {
        if (e->kind == MenuNode::Kind::Menu)
            return fail(invalid_arg(call, "items", "a menu cannot be an entry of another; use a Submenu"));
        if (inside(&menu, e.get())) return fail(invalid_arg(call, "items", "a submenu cannot hold itself"));
    }
    for (auto& e : entries) {
        insert_entry(menu, std::move(e), position);
        ++position;
    }
    return {};
}

// The entries named by `items`: resource ids, or objects with a `rid`.
Expected<std::vector<Node>> read_entries(const Invoke& call, const Resources& table) {
    const auto& args = call.args();
    if (!args.is_object() || !args.contains("items"))
        return fail(invalid_arg(call, "items", "command " + call.command() + " missing required key items"));
    const auto& items = args["items"];
    if (!items.is_array()) return fail(invalid_arg(call, "items", "expected a list of menu item ids"));
    std::vector<Node> out;
    for (const auto& item : items) {
        const nlohmann::json& rid = item.is_object() && item.contains("rid") ? item["rid"] : item;
        if (!rid.is_number_unsigned() || rid.get<std::uint64_t>() > UINT32_MAX)
            return fail(invalid_arg(call, "items", "expected a list of menu item ids"));
        auto node = table.get<MenuNode>(rid.get<std::uint32_t>(), kMenuKind);
        if (!node) return fail(invalid_arg(call, "items", node.error().message));
        out.push_back(std::move(*node));
    }
    return out;
}

Expected<Node> node_arg(const Invoke& call, const Resources& table, std::string_view key = "rid") {
    auto rid = Args(call).u32(key);
    if (!rid) return fail(std::move(rid).error());
    return table.get<MenuNode>(*rid, kMenuKind);
}

Expected<Node> container_arg(const Invoke& call, const Resources& table) {
    auto node = node_arg(call, table);
    if (!node) return node;
    if (!(*node)->holds_entries())
        return fail(invalid_arg(call, "rid", std::string("a ") + kind_name((*node)->kind) + " holds no entries"));
    return node;
}

Expected<Node> make_node(const Invoke& call, const Resources& table) {
    Args args(call);
    auto kind_text = args.text("kind");
    if (!kind_text) return fail(std::move(kind_text).error());
    auto kind = kind_from_name(*kind_text);
    if (!kind)
        return fail(invalid_arg(call, "kind",
                                "unknown kind `" + *kind_text + "`: Menu, MenuItem, Check, Icon, Separator or Submenu"));
    auto id = args.optional_text("id");
    if (!id) return fail(std::move(id).error());
    auto text = args.optional_text("text");
    if (!text) return fail(std::move(text).error());
    auto enabled = args.optional_bool("enabled");
    if (!enabled) return fail(std::move(enabled).error());
    auto checked = args.optional_bool("checked");
    if (!checked) return fail(std::move(checked).error());
    auto accelerator = args.optional_text("accelerator");
    if (!accelerator) return fail(std::move(accelerator).error());
    auto icon = icon_arg(call, table);
    if (!icon) return fail(std::move(icon).error());
    std::vector<Node> entries;
    if (call.args().contains("items") && !call.args()["items"].is_null()) {
        if (*kind != MenuNode::Kind::Menu && *kind != MenuNode::Kind::Submenu)
            return fail(invalid_arg(call, "items", std::string("a ") + kind_name(*kind) + " holds no entries"));
        auto read = read_entries(call, table);
        if (!read) return fail(std::move(read).error());
        entries = std::move(*read);
    }

    auto node = std::make_shared<MenuNode>();
    node->kind = *kind;
    node->id = id->value_or(next_id());
    node->app = call.window().state()->app;
    node->window_label = call.window().label();
    const std::string label = text->value_or("");
    switch (*kind) {
        case MenuNode::Kind::Menu: node->widget = gtk_menu_new(); break;
        case MenuNode::Kind::Item: node->widget = gtk_menu_item_new_with_label(label.c_str()); break;
        case MenuNode::Kind::Check:
            node->widget = gtk_check_menu_item_new_with_label(label.c_str());
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(node->widget), checked->value_or(false));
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
    g_object_ref_sink(node->widget);
    gtk_widget_show(node->widget);
    if (node->has_text()) {
        gtk_widget_set_sensitive(node->widget, enabled->value_or(true));
        connect_clicks(node);
    }
    if (*kind == MenuNode::Kind::Icon && *icon) {
        node->icon = *icon;
        show_icon(*node);
    }
    if (*accelerator)
        if (auto ok = set_accelerator(call, *node, *accelerator); !ok) return fail(std::move(ok).error());
    if (!entries.empty())
        if (auto ok = put(call, *node, std::move(entries), 0); !ok) return fail(std::move(ok).error());
    return node;
}

// The window named by `window`, else the caller's.
Expected<Window> window_arg(const Invoke& call, const AppHandle& app) {
    auto label = Args(call).optional_text("window");
    if (!label) return fail(std::move(label).error());
    if (!*label) return call.window();
    auto w = app.window(**label);
    if (!w || !w->exists()) return fail("window `" + **label + "` not found");
    return *w;
}

// Pops the menu up in a window: at `at` ({x, y}, physical pixels within
// its web view), else where the pointer is.
Expected<void> popup(const Invoke& call, const AppHandle& app, MenuNode& menu) {
    if (menu.kind != MenuNode::Kind::Menu)
        return fail(invalid_arg(call, "rid", std::string("a ") + kind_name(menu.kind) + " cannot pop up; use a Menu"));
    if (menu.bar) return fail("the menu is the menu bar of window `" + menu.bar_window + "`");
    auto target = window_arg(call, app);
    if (!target) return fail(std::move(target).error());
    detail::WindowState& ws = *target->state();
    if (!ws.webview) return fail("window `" + ws.label + "` is gone");
    GtkWidget* view = GTK_WIDGET(ws.webview);
    GdkWindow* gdk = gtk_widget_get_window(view);
    if (!gdk || !gtk_widget_get_visible(ws.window))
        return fail("window `" + ws.label + "` is not shown: a menu pops up only over a shown window");
    const int scale = gtk_widget_get_scale_factor(view);
    GdkRectangle at{0, 0, 1, 1};
    const auto& args = call.args();
    if (args.contains("at") && !args["at"].is_null()) {
        const auto& p = args["at"];
        if (!p.is_object() || !p.contains("x") || !p.contains("y") || !p["x"].is_number() || !p["y"].is_number())
            return fail(invalid_arg(call, "at", "expected a position {x, y}"));
        at.x = int(p["x"].get<double>() / scale);
        at.y = int(p["y"].get<double>() / scale);
    } else {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer) gdk_window_get_device_position(gdk, pointer, &at.x, &at.y, nullptr);
    }
    GtkMenu* gtk = GTK_MENU(menu.widget);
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
    if (menu->kind != MenuNode::Kind::Menu)
        return fail(invalid_arg(call, "rid", std::string("a ") + kind_name(menu->kind) + " cannot be a menu bar; use a Menu"));
    if (menu->trays > 0) return fail(invalid_arg(call, "rid", "the menu is shown by a tray icon"));
    auto target = window_arg(call, app);
    if (!target) return fail(std::move(target).error());
    detail::WindowState& ws = *target->state();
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
    std::erase_if(shown, [](const auto& entry) { return entry.second.expired(); });
    if (auto before = shown[ws.label].lock(); before && before != menu) take_back_menu_bar(*before);
    if (menu->bar && menu->bar_window != ws.label) shown.erase(menu->bar_window);
    show_as_menu_bar(*menu, GTK_BOX(box), ws.label);
    shown[ws.label] = menu;
    return {};
}

// The commands on one entry.
bool entry_command(const Invoke& call, const Resources& table, const std::string& cmd) {
    auto node = node_arg(call, table);
    if (!node) return call.reject(node.error()), true;
    MenuNode& n = **node;
    Args args(call);
    auto needs_text = [&]() -> bool {
        if (n.has_text()) return true;
        call.reject(invalid_arg(call, "rid", std::string("a ") + kind_name(n.kind) + " has no " +
                                                 (cmd == "text" || cmd == "set_text" ? "text" : "state")));
        return false;
    };
    auto needs_check = [&]() -> bool {
        if (n.kind == MenuNode::Kind::Check) return true;
        call.reject(invalid_arg(call, "rid", std::string("a ") + kind_name(n.kind) + " has no check mark"));
        return false;
    };
    if (cmd == "text") {
        if (!needs_text()) return true;
        const char* t = gtk_menu_item_get_label(GTK_MENU_ITEM(n.widget));
        return call.resolve(t ? t : ""), true;
    }
    if (cmd == "set_text") {
        auto text = args.text("text");
        if (!text) return call.reject(text.error()), true;
        if (!needs_text()) return true;
        gtk_menu_item_set_label(GTK_MENU_ITEM(n.widget), text->c_str());
        return call.resolve(nullptr), true;
    }
    if (cmd == "is_enabled") {
        if (!needs_text()) return true;
        return call.resolve(bool(gtk_widget_get_sensitive(n.widget))), true;
    }
    if (cmd == "set_enabled") {
        auto enabled = args.optional_bool("enabled");
        if (!enabled) return call.reject(enabled.error()), true;
        if (!*enabled) return call.reject(invalid_arg(call, "enabled", "command set_enabled missing required key enabled")), true;
        if (!needs_text()) return true;
        gtk_widget_set_sensitive(n.widget, **enabled);
        return call.resolve(nullptr), true;
    }
    if (cmd == "is_checked") {
        if (!needs_check()) return true;
        return call.resolve(bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(n.widget)))), true;
    }
    if (cmd == "set_checked") {
        auto checked = args.optional_bool("checked");
        if (!checked) return call.reject(checked.error()), true;
        if (!*checked) return call.reject(invalid_arg(call, "checked", "command set_checked missing required key checked")), true;
        if (!needs_check()) return true;
        // Changing the mark activates the item in GTK: that is no click.
        n.quiet = true;
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(n.widget), **checked);
        n.quiet = false;
        return call.resolve(nullptr), true;
    }
    if (cmd == "set_accelerator") {
        auto text = args.optional_text("accelerator");
        if (!text) return call.reject(text.error()), true;
        auto done = set_accelerator(call, n, *text);
        if (!done) return call.reject(done.error()), true;
        return call.resolve(nullptr), true;
    }
    if (cmd == "set_icon") {
        if (n.kind != MenuNode::Kind::Icon)
            return call.reject(invalid_arg(call, "rid", std::string("a ") + kind_name(n.kind) + " has no icon; use an Icon item")), true;
        auto icon = icon_arg(call, table);
        if (!icon) return call.reject(icon.error()), true;
        n.icon = *icon;
        show_icon(n);
        return call.resolve(nullptr), true;
    }
    return false;
}

}  // namespace

Plugin make_menu_plugin(AppHandle app) {
    auto shown = std::make_shared<WindowMenus>();  // event-loop thread only
    Plugin plugin;
    plugin.name = "menu";
    plugin.invoke = [app, shown](const Invoke& call) -> bool {
        const std::string& cmd = call.command();
        // macOS's application menu bar, shared by all windows, with its help
        // and window menus, and the default menu of the system's predefined
        // entries (About, Hide, Services, Quit...) made for it.
        if (cmd == "set_as_app_menu" || cmd == "set_as_help_menu_for_nsapp" || cmd == "set_as_windows_menu_for_nsapp" ||
            cmd == "create_default")
            return call.reject(not_supported(call)), true;
        Resources table(call);
        if (cmd == "new") {
            auto node = make_node(call, table);
            if (!node) return call.reject(node.error()), true;
            auto rid = table.add(*node, std::string(kMenuKind));
            if (!rid) return call.reject(rid.error()), true;
            Json out = Json::object();
            out["rid"] = *rid;
            out["id"] = (*node)->id;
            return call.resolve(std::move(out)), true;
        }
        if (cmd == "append" || cmd == "prepend" || cmd == "insert") {
            auto menu = container_arg(call, table);
            if (!menu) return call.reject(menu.error()), true;
            std::size_t position = cmd == "prepend" ? 0 : (*menu)->children.size();
            if (cmd == "insert") {
                auto at = Args(call).u32("position");
                if (!at) return call.reject(at.error()), true;
                position = *at;
            }
            auto entries = read_entries(call, table);
            if (!entries) return call.reject(entries.error()), true;
            auto done = put(call, **menu, std::move(*entries), position);
            if (!done) return call.reject(done.error()), true;
            return call.resolve(nullptr), true;
        }
        if (cmd == "remove") {
            auto menu = container_arg(call, table);
            if (!menu) return call.reject(menu.error()), true;
            auto item = node_arg(call, table, "item");
            if (!item) return call.reject(item.error()), true;
            if ((*item)->parent != menu->get())
                return call.reject(invalid_arg(call, "item", "the item is not in this menu")), true;
            detach(*item);
            return call.resolve(nullptr), true;
        }
        if (cmd == "remove_at") {
            auto menu = container_arg(call, table);
            if (!menu) return call.reject(menu.error()), true;
            auto at = Args(call).u32("position");
            if (!at) return call.reject(at.error()), true;
            if (*at >= (*menu)->children.size()) return call.resolve(nullptr), true;
            Node item = (*menu)->children[*at];
            detach(item);
            return call.resolve(describe_for(table, item)), true;
        }
        if (cmd == "items") {
            auto menu = container_arg(call, table);
            if (!menu) return call.reject(menu.error()), true;
            Json out = Json::array();
            for (const auto& child : (*menu)->children) out.push_back(describe_for(table, child));
            return call.resolve(std::move(out)), true;
        }
        if (cmd == "get") {
            auto menu = container_arg(call, table);
            if (!menu) return call.reject(menu.error()), true;
            auto id = Args(call).text("id");
            if (!id) return call.reject(id.error()), true;
            Node found = find_entry(**menu, *id);
            return call.resolve(found ? describe_for(table, found) : Json(nullptr)), true;
        }
        if (cmd == "set_as_window_menu") {
            auto menu = node_arg(call, table);
            if (!menu) return call.reject(menu.error()), true;
            auto done = set_window_menu(call, app, *menu, *shown);
            if (!done) return call.reject(done.error()), true;
            return call.resolve(nullptr), true;
        }
        if (cmd == "popup") {
            auto menu = node_arg(call, table);
            if (!menu) return call.reject(menu.error()), true;
            auto done = popup(call, app, **menu);
            if (!done) return call.reject(done.error()), true;
            return call.resolve(nullptr), true;
        }
        return entry_command(call, table, cmd);
    };
    return plugin;
}

}  // namespace zefo::desktop::plugins
