// Menu nodes: their GTK widgets, clicks, icons, accelerators and the
// moving of entries between menus.

#include "desktop/plugins/menu_model.hpp"

#include <algorithm>
#include <cctype>
#include <map>

#include "desktop/internal.hpp"

namespace zefo::desktop::plugins {

using Json = nlohmann::ordered_json;
using Node = std::shared_ptr<MenuNode>;

// Gives the name each kind uses in JSON; Item is spelled "MenuItem", and a value outside the enum
// also falls through to "MenuItem".
const char* kind_name(MenuNode::Kind kind) {
    switch (kind) {
        case MenuNode::Kind::Menu: return "Menu";
        case MenuNode::Kind::Item: return "MenuItem";
        case MenuNode::Kind::Check: return "Check";
        case MenuNode::Kind::Icon: return "Icon";
        case MenuNode::Kind::Separator: return "Separator";
        case MenuNode::Kind::Submenu: return "Submenu";
    }
    return "MenuItem";
}

// Reverses kind_name by trying every kind in turn and comparing names exactly, so the match is
// case-sensitive and an unknown name gives nullopt.
std::optional<MenuNode::Kind> kind_from_name(std::string_view name) {
    for (auto kind : {MenuNode::Kind::Menu, MenuNode::Kind::Item, MenuNode::Kind::Check, MenuNode::Kind::Icon,
                      MenuNode::Kind::Separator, MenuNode::Kind::Submenu})
        if (name == kind_name(kind)) return kind;
    return std::nullopt;
}

// While a Menu is shown as a menu bar its entries live in the bar, so the bar is the shell until
// it is taken back; entry kinds that hold nothing give null.
GtkMenuShell* MenuNode::shell() const {
    if (kind == Kind::Menu) return GTK_MENU_SHELL(bar ? bar : widget);
    if (kind == Kind::Submenu) return GTK_MENU_SHELL(submenu);
    return nullptr;
}

MenuNode::~MenuNode() {
    // Entries still named by the page outlive their menu: take them out.
    if (GtkMenuShell* own = shell())
        for (auto& child : children) {
            // Cleared first so that a child still held elsewhere has no parent: a later detach of
            // it returns early instead of reaching this freed node.
            child->parent = nullptr;
            gtk_container_remove(GTK_CONTAINER(own), child->widget);
        }
    // The bar and the submenu are destroyed before `widget`, and each reference of ours is dropped
    // only after its destroy.
    if (bar) {
        gtk_widget_destroy(bar);  // takes it out of its window
        g_object_unref(bar);
    }
    if (submenu) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), nullptr);
        gtk_widget_destroy(submenu);
        g_object_unref(submenu);
    }
    if (widget) {
        gtk_widget_destroy(widget);
        g_object_unref(widget);
    }
}

namespace {

// Destroy notify for the click handler's data: frees the heap weak_ptr that connect_clicks
// allocated once the handler is disconnected.
void free_weak_node(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuNode>*>(data); }

// A click: to the page of the window that made the item.
void on_activate(GtkMenuItem* item, gpointer data) {
    // The handler holds only a weak_ptr, so it never keeps a node alive; once the node is released
    // the lock fails and the click is ignored.
    auto node = static_cast<std::weak_ptr<MenuNode>*>(data)->lock();
    // `quiet` silences activations the code causes itself; a Submenu's item only opens its menu
    // and sends nothing.
    if (!node || node->quiet || node->kind == MenuNode::Kind::Submenu) return;
    if (!gtk_widget_get_sensitive(GTK_WIDGET(item))) {
        // The D-Bus menu of a tray delivers clicks on disabled items too:
        // undo the toggle of a check item and drop the click.
        if (node->kind == MenuNode::Kind::Check) {
            // Flipping the check mark back emits "activate" again, re-entering this handler; with
            // `quiet` set that call returns at the check above.
            node->quiet = true;
            auto* check = GTK_CHECK_MENU_ITEM(item);
            gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
            node->quiet = false;
        }
        return;
    }
    // With the app gone there is no page to tell; the result of the emit is ignored either way.
    auto app = node->app.lock();
    if (!app) return;
    (void)AppHandle(app).emit_to(node->window_label, kMenuEvent, nlohmann::json{{"id", node->id}});
}

// The icon scaled to the toolkit's menu icon size.
GtkWidget* icon_widget(const Image& image) {
    GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
    // Rows are 8-bit RGBA with no padding, so the stride is width * 4: a 32x32 icon has 128-byte
    // rows.
    GdkPixbuf* full = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                image.width * 4);
    g_bytes_unref(bytes);
    // 16x16 stays if the size lookup fails. Both sides are scaled independently, so a 64x32 image
    // is squeezed into the square.
    int w = 16, h = 16;
    gtk_icon_size_lookup(GTK_ICON_SIZE_MENU, &w, &h);
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(full, w, h, GDK_INTERP_BILINEAR);
    g_object_unref(full);
    GtkWidget* out = gtk_image_new_from_pixbuf(scaled);
    g_object_unref(scaled);
    return out;
}

}  // namespace

// Each call connects one more handler and allocates one weak_ptr, freed by free_weak_node; calling
// it twice makes each click send twice.
void connect_clicks(const std::shared_ptr<MenuNode>& node) {
    g_signal_connect_data(node->widget, "activate", G_CALLBACK(on_activate), new std::weak_ptr<MenuNode>(node),
                          free_weak_node, GConnectFlags(0));
}

// A null icon clears the image; `widget` must be a GtkImageMenuItem for the cast to hold.
void show_icon(MenuNode& node) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    // Image menu items are what the tray's D-Bus menu exports with an icon.
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(node.widget), node.icon ? icon_widget(*node.icon) : nullptr);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

// Splits the text at '+': every part but the last must be a known modifier (case-insensitive) or
// the result is nullopt. The last part is the key. The pieces form a toolkit accelerator string,
// e.g. "CmdOrCtrl+Shift+Q" becomes "<Control><Shift>q", which gtk_accelerator_parse turns into a
// key code; code 0 means no key was recognised.
std::optional<std::pair<guint, GdkModifierType>> parse_accelerator(const std::string& text) {
    static const std::map<std::string, std::string> mods = {
        {"ctrl", "<Control>"},   {"control", "<Control>"}, {"cmdorctrl", "<Control>"},
        {"commandorcontrol", "<Control>"}, {"cmd", "<Super>"}, {"command", "<Super>"},
        {"super", "<Super>"},    {"meta", "<Super>"},      {"alt", "<Alt>"},
        {"option", "<Alt>"},     {"shift", "<Shift>"}};
    static const std::map<std::string, std::string> keys = {
        {"enter", "Return"}, {"return", "Return"}, {"space", "space"},     {"tab", "Tab"},
        {"esc", "Escape"},   {"escape", "Escape"}, {"backspace", "BackSpace"}, {"delete", "Delete"},
        {"up", "Up"},        {"down", "Down"},     {"left", "Left"},       {"right", "Right"},
        {"home", "Home"},    {"end", "End"},       {"pageup", "Page_Up"},  {"pagedown", "Page_Down"},
        {"plus", "plus"},    {"minus", "minus"},   {"insert", "Insert"}};
    std::string gtk;
    std::string key;
    std::size_t start = 0;
    // After the last part `start` is set to size + 1, which ends the loop; empty text still yields
    // one empty key part, which parses to code 0.
    while (start <= text.size()) {
        std::size_t end = text.find('+', start);
        // For "Ctrl++" the first pass takes "Ctrl"; the second finds '+' at its own start as the
        // final character and takes "+" as the key.
        if (end == start && end + 1 == text.size()) end = std::string::npos;  // a trailing "+" key
        std::string part = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() + 1 : end + 1;
        std::string lower;
        for (char c : part) lower += char(std::tolower(static_cast<unsigned char>(c)));
        // `start` still inside the text means more parts follow, so this part is a modifier.
        if (start <= text.size()) {  // not the last part: a modifier
            auto m = mods.find(lower);
            if (m == mods.end()) return std::nullopt;
            gtk += m->second;
            continue;
        }
        if (auto k = keys.find(lower); k != keys.end()) key = k->second;
        else if (part.size() == 1) key = lower;
        else key = part;  // F1, F12 and the toolkit's own key names
    }
    guint code = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse((gtk + key).c_str(), &code, &modifiers);
    if (code == 0) return std::nullopt;
    return std::make_pair(code, modifiers);
}

// Text, enabled state and check mark are read back from the widget, so they show what is on screen
// now. The ordered JSON keeps the keys in insertion order.
Json describe(const MenuNode& node, std::optional<std::uint32_t> rid) {
    Json out = Json::object();
    out["rid"] = rid ? Json(*rid) : Json(nullptr);
    out["id"] = node.id;
    out["kind"] = kind_name(node.kind);
    if (node.has_text()) {
        const char* text = gtk_menu_item_get_label(GTK_MENU_ITEM(node.widget));
        out["text"] = text ? text : "";
        out["enabled"] = bool(gtk_widget_get_sensitive(node.widget));
        out["accelerator"] = node.accelerator.empty() ? Json(nullptr) : Json(node.accelerator);
    }
    if (node.kind == MenuNode::Kind::Check)
        out["checked"] = bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(node.widget)));
    return out;
}

// Pre-order search: each child is compared before the entries it holds, and the menu itself is
// never compared.
Node find_entry(const MenuNode& menu, const std::string& id) {
    for (const auto& child : menu.children) {
        if (child->id == id) return child;
        if (child->holds_entries())
            if (Node found = find_entry(*child, id)) return found;
    }
    return nullptr;
}

// Walks up from `container` through the parents, so it is true when `node` is `container` or any
// menu above it.
bool inside(const MenuNode* container, const MenuNode* node) {
    for (const MenuNode* at = container; at; at = at->parent)
        if (at == node) return true;
    return false;
}

// A node with no parent is left alone. Only the first matching pointer is erased. The widget is
// removed from the parent's current shell, which is the bar while one is shown.
void detach(const Node& node) {
    MenuNode* parent = node->parent;
    if (!parent) return;
    auto& kids = parent->children;
    for (auto it = kids.begin(); it != kids.end(); ++it)
        if (it->get() == node.get()) {
            kids.erase(it);
            break;
        }
    gtk_container_remove(GTK_CONTAINER(parent->shell()), node->widget);
    node->parent = nullptr;
}

namespace {

// Removing then appending keeps the entries' order; the node's own reference keeps each widget
// alive between the two calls.
void move_entries(const MenuNode& menu, GtkWidget* from, GtkWidget* to) {
    for (const auto& child : menu.children) {
        gtk_container_remove(GTK_CONTAINER(from), child->widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(to), child->widget);
    }
}

}  // namespace

// An existing bar is taken back first so the entries are in `widget` before they move. ref_sink
// makes the new bar our reference, and reorder to 0 puts it above whatever the box already holds.
void show_as_menu_bar(MenuNode& menu, GtkBox* box, const std::string& window_label) {
    if (menu.bar) take_back_menu_bar(menu);
    menu.bar = gtk_menu_bar_new();
    g_object_ref_sink(menu.bar);
    move_entries(menu, menu.widget, menu.bar);
    gtk_box_pack_start(box, menu.bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(box, menu.bar, 0);
    gtk_widget_show(menu.bar);
    menu.bar_window = window_label;
}

// Without a bar this does nothing; destroying the bar also takes it out of its box.
void take_back_menu_bar(MenuNode& menu) {
    if (!menu.bar) return;
    move_entries(menu, menu.bar, menu.widget);
    gtk_widget_destroy(menu.bar);
    g_object_unref(menu.bar);
    menu.bar = nullptr;
    menu.bar_window.clear();
}

// Detaching first makes moves within one menu work: the position is clamped against the count
// after removal. With 3 entries, moving the first to position 5 clamps to 2 and appends it. The
// widget goes to the same index in the shell as in `children`, which keeps them in step.
void insert_entry(MenuNode& menu, std::shared_ptr<MenuNode> entry, std::size_t position) {
    detach(entry);
    position = std::min(position, menu.children.size());
    gtk_menu_shell_insert(menu.shell(), entry->widget, gint(position));
    entry->parent = &menu;
    menu.children.insert(menu.children.begin() + std::ptrdiff_t(position), std::move(entry));
}

}  // namespace zefo::desktop::plugins
