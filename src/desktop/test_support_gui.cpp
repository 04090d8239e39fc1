/*
 * Acts on the application from outside, through the session bus and GTK. TrayMenuBus reads and
 * clicks an indicator's exported menu and reads its properties over a private bus connection.
 * FakeNotificationService claims the notification bus name and records each Notify it serves. The
 * free functions answer file choosers, close titled windows and change the DPI setting.
 * TrayMenuBus fixes its destination and object paths once, in its constructor, and every later
 * request goes through Impl::call, which keeps the latest D-Bus error. FakeNotificationService
 * records nothing until start() has run; its handler writes under a mutex that shown() and
 * sources() also take.
 */
#include "desktop/test_support_gui.hpp"

#include <mutex>
#include <utility>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace zefo::desktop::testing {

struct TrayMenuBus::Impl {
    std::string dest;
    std::string item_path;  // the indicator's object path
    std::string menu_path;
    GDBusConnection* own = nullptr;
    std::string last_error;

    // Without a path the request goes to the menu object, and without an interface it uses
    // dbusmenu. When there is no connection or destination, the floating `params` are sunk and
    // released so the caller's g_variant_new does not leak, and nullptr is returned.
    GVariant* call(const char* method, GVariant* params, const char* path = nullptr,
                   const char* interface = "com.canonical.dbusmenu") {
        if (!path) path = menu_path.c_str();
        if (!own || dest.empty()) {
            if (params) g_variant_unref(g_variant_ref_sink(params));
            return nullptr;
        }
        GError* error = nullptr;
        // The timeout is 5000 ms and the reply is null on failure. `last_error` keeps the message
        // of the latest failure and is not cleared by a later success.
        GVariant* reply = g_dbus_connection_call_sync(own, dest.c_str(), path, interface, method, params, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error) {
            last_error = error->message;
            g_error_free(error);
        }
        return reply;
    }
};

TrayMenuBus::TrayMenuBus() : TrayMenuBus(std::string(), "Zefo") {}

TrayMenuBus::TrayMenuBus(std::string destination) : TrayMenuBus(std::move(destination), "Zefo") {}

TrayMenuBus::TrayMenuBus(std::string destination, const std::string& indicator_id) : impl_(std::make_unique<Impl>()) {
    // Dashes become underscores because D-Bus object path elements allow only letters, digits and
    // underscores. For example "zefo-page-clock" gives
    // /org/ayatana/NotificationItem/zefo_page_clock/Menu.
    std::string part = indicator_id;
    for (char& c : part)
        if (c == '-') c = '_';
    impl_->item_path = "/org/ayatana/NotificationItem/" + part;
    impl_->menu_path = impl_->item_path + "/Menu";
    GError* error = nullptr;
    // The unique name of the process's shared session connection is the default destination, so
    // requests reach the indicator this same process exports.
    GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (shared) {
        impl_->dest = g_dbus_connection_get_unique_name(shared);
        g_object_unref(shared);
    }
    if (error) g_error_free(error);
    // A separate connection that registers on the bus under its own unique name, so each request
    // is routed by the bus to the shared connection as a message from another client.
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address) {
        impl_->own = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        g_free(address);
    }
    // A non-empty destination replaces the default taken from the shared connection.
    if (!destination.empty()) impl_->dest = std::move(destination);
}

TrayMenuBus::~TrayMenuBus() {
    if (impl_->own) g_object_unref(impl_->own);
}

std::vector<MenuRow> TrayMenuBus::layout() {
    std::vector<MenuRow> rows;
    // GetLayout with parent 0, recursion depth -1 and no property names, which asks for all
    // properties. The reply is (u(ia{sv}av)): child 1 is the root item, and its child 2 is the
    // array of the root's children.
    GVariant* reply = impl_->call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return rows;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    // Only the root's direct children become rows; the children of any submenu are not read.
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        // Each child arrives boxed in a variant (the av), so it is unboxed before its (id,
        // properties, children) are read.
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* item = g_variant_get_variant(boxed);
        MenuRow row;
        GVariant* props = nullptr;
        g_variant_get(item, "(i@a{sv}@av)", &row.id, &props, nullptr);
        const char* s = nullptr;
        if (g_variant_lookup(props, "type", "&s", &s)) row.type = s;
        if (g_variant_lookup(props, "label", "&s", &s)) row.label = s;
        gboolean b = TRUE;
        // A property missing from the map leaves the MenuRow default in place, for example enabled
        // true and toggle_state -1.
        if (g_variant_lookup(props, "enabled", "b", &b)) row.enabled = b;
        if (g_variant_lookup(props, "toggle-type", "&s", &s)) row.toggle_type = s;
        gint32 t = -1;
        if (g_variant_lookup(props, "toggle-state", "i", &t)) row.toggle_state = t;
        rows.push_back(row);
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return rows;
}

bool TrayMenuBus::click(int id) {
    // The Event arguments are item id, event "clicked", data int32 0 and timestamp 0. A true
    // result means only that the call was answered.
    GVariant* reply = impl_->call("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

std::string TrayMenuBus::title() { return property("Title"); }
std::string TrayMenuBus::icon_name() { return property("IconName"); }
std::string TrayMenuBus::status() { return property("Status"); }
std::string TrayMenuBus::item_id() { return property("Id"); }
std::string TrayMenuBus::icon_description() { return property("IconAccessibleDesc"); }

// Properties are read with org.freedesktop.DBus.Properties.Get on the item object, not the menu. A
// failed call or a value that is not a string gives "".
std::string TrayMenuBus::property(const char* name) {
    GVariant* reply = impl_->call("Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
                                  impl_->item_path.c_str(), "org.freedesktop.DBus.Properties");
    if (!reply) return "";
    GVariant* boxed = nullptr;
    g_variant_get(reply, "(v)", &boxed);
    std::string out = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ? g_variant_get_string(boxed, nullptr) : "";
    g_variant_unref(boxed);
    g_variant_unref(reply);
    return out;
}

const std::string& TrayMenuBus::last_error() const { return impl_->last_error; }

// `registration` stays 0 until start() registers the object. `shown` and `sources` are appended
// together under `mutex`, so the same index describes the same notification.
struct FakeNotificationService::Impl {
    GDBusConnection* connection = nullptr;
    guint registration = 0;
    mutable std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> shown;
    std::vector<std::pair<std::string, std::string>> sources;

    // Notify arrives as (app_name, replaces_id, app_icon, summary, body, actions, hints,
    // expire_timeout), and only the icon, summary, body and desktop-entry hint are kept; a missing
    // hint is stored as "". Each Notify is answered with id 1. GetCapabilities gets an empty list,
    // and any other method gets the server-information tuple.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (std::string(method) == "Notify") {
            const char *icon = nullptr, *summary = nullptr, *body = nullptr;
            GVariant* hints = nullptr;
            g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", nullptr, nullptr, &icon, &summary, &body, nullptr,
                          &hints, nullptr);
            const char* entry = nullptr;
            if (hints) g_variant_lookup(hints, "desktop-entry", "&s", &entry);
            {
                std::lock_guard lock(self->mutex);
                self->shown.emplace_back(summary, body);
                self->sources.emplace_back(entry ? entry : "", icon);
            }
            if (hints) g_variant_unref(hints);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else if (std::string(method) == "GetCapabilities") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(@as)", g_variant_new_strv(nullptr, 0)));
        } else {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "zefo", "1", "1.2"));
        }
    }
};

FakeNotificationService::FakeNotificationService() : impl_(std::make_unique<Impl>()) {}

// The object is unregistered before the connection closes and before the Impl it was registered
// with is freed, so no later call is dispatched to freed memory.
FakeNotificationService::~FakeNotificationService() {
    if (!impl_->connection) return;
    if (impl_->registration) g_dbus_connection_unregister_object(impl_->connection, impl_->registration);
    g_dbus_connection_close_sync(impl_->connection, nullptr, nullptr);
    g_object_unref(impl_->connection);
}

void FakeNotificationService::start() {
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The service uses its own connection, not the process's shared one, to own the notification
    // name.
    impl_->connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "</interface></node>",
        nullptr);
    // Static because GDBus keeps the vtable pointer for as long as the object stays registered.
    static const GDBusInterfaceVTable vtable = {Impl::on_call, nullptr, nullptr, {}};
    impl_->registration = g_dbus_connection_register_object(
        impl_->connection, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, impl_.get(), nullptr, nullptr);
    g_dbus_node_info_unref(node);
    // RequestName flag 4 is DO_NOT_QUEUE: if another service already owns the name, the request
    // fails instead of waiting in line. The reply is discarded, so start() reports neither
    // outcome.
    GVariant* reply = g_dbus_connection_call_sync(
        impl_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        nullptr);
    if (reply) g_variant_unref(reply);
}

std::vector<std::pair<std::string, std::string>> FakeNotificationService::shown() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->shown;
}

std::vector<std::pair<std::string, std::string>> FakeNotificationService::sources() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sources;
}

void answer_file_choosers(bool accept, const std::string& file) {
    // The returned list does not own the windows; only the list itself is freed afterwards.
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next) {
        if (!GTK_IS_FILE_CHOOSER_DIALOG(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
        // The file is selected before the response, so the handler that reacts to the response
        // sees it.
        if (!file.empty()) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(it->data), file.c_str());
        gtk_dialog_response(GTK_DIALOG(it->data), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    }
    g_list_free(tops);
}

void close_windows_titled(const std::string& title) {
    GList* tops = gtk_window_list_toplevels();
    for (GList* it = tops; it; it = it->next) {
        const char* t = gtk_window_get_title(GTK_WINDOW(it->data));
        // gtk_window_close emits delete-event as a window manager close does, so the window's
        // handlers may still keep it open.
        if (t && title == t) gtk_window_close(GTK_WINDOW(it->data));
    }
    g_list_free(tops);
}

void set_desktop_dpi(double dpi) {
    // gtk-xft-dpi is in 1024ths of a dot per inch; for example 144 dpi is stored as 147456, a 1.5
    // scale against 96.
    g_object_set(gtk_settings_get_default(), "gtk-xft-dpi", static_cast<int>(dpi * 1024), nullptr);
}

}  // namespace zefo::desktop::testing
