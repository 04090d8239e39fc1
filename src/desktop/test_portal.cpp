// A stand-in of the desktop's GlobalShortcuts portal for the GUI tests: it
// owns org.freedesktop.portal.Desktop on the session bus and answers
// CreateSession and BindShortcuts through the Request object's Response
// signal. The mode (first argument) picks how BindShortcuts is answered:
//   answer  success, with the shortcuts bound
//   refuse  response code 2
//   silent  never
// A test drives it through org.zefo.TestPortal at /org/zefo/TestPortal:
//   Activate(s id)  emits Activated, then Deactivated, for id in the session
//   Bound() -> a(ss)  the last bound shortcuts: (id, preferred trigger)
//   Closed() -> b     whether the app closed its session
// It prints "ready" once the name is owned and runs until killed.
#include <gio/gio.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

// Introspection data; main registers interfaces[0] at the portal path, interfaces[1] at the test
// path, and keeps interfaces[2] for the session objects CreateSession registers.
const char* kXml = R"xml(<node>
  <interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg type="o" name="session_handle" direction="in"/>
      <arg type="a(sa{sv})" name="shortcuts" direction="in"/>
      <arg type="s" name="parent_window" direction="in"/>
      <arg type="a{sv}" name="options" direction="in"/>
      <arg type="o" name="handle" direction="out"/>
    </method>
    <signal name="Activated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <signal name="Deactivated">
      <arg type="o" name="session_handle"/><arg type="s" name="shortcut_id"/>
      <arg type="t" name="timestamp"/><arg type="a{sv}" name="options"/>
    </signal>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.zefo.TestPortal">
    <method name="Activate"><arg type="s" name="id" direction="in"/></method>
    <method name="Bound"><arg type="a(ss)" name="shortcuts" direction="out"/></method>
    <method name="Closed"><arg type="b" name="closed" direction="out"/></method>
  </interface>
  <interface name="org.freedesktop.portal.Session">
    <method name="Close"/>
  </interface>
</node>)xml";

// State shared by every call through the one vtable; session_interface and vtable let
// CreateSession register each new session object, and bound holds what the last answered
// BindShortcuts bound.
struct Portal {
    std::string mode;
    std::string session;
    bool closed = false;
    GDBusInterfaceInfo* session_interface = nullptr;
    const GDBusInterfaceVTable* vtable = nullptr;
    std::vector<std::pair<std::string, std::string>> bound;
};

// Turns a unique bus name into an object path element: ':1.42' becomes '1_42', since path elements
// may not hold ':' or '.'.
std::string sender_part(const char* sender) {
    std::string s = sender;
    if (!s.empty() && s[0] == ':') s.erase(0, 1);
    for (char& c : s)
        if (c == '.') c = '_';
    return s;
}

// Returns an empty string when the key is absent or not a string; the text is copied into the
// result before the caller releases the options variant.
std::string option(GVariant* options, const char* key) {
    const gchar* value = nullptr;
    return g_variant_lookup(options, key, "&s", &value) ? value : "";
}

// Emits Response on the given request path; the '@' format consumes the floating results variant,
// so callers pass freshly built ones.
void respond(GDBusConnection* bus, const std::string& path, guint32 code, GVariant* results) {
    g_dbus_connection_emit_signal(bus, nullptr, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", code, results), nullptr);
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* portal = static_cast<Portal*>(data);
    const std::string prefix = "/org/freedesktop/portal/desktop/";
    if (g_strcmp0(method, "CreateSession") == 0) {
        GVariant* options = g_variant_get_child_value(params, 0);
        // Both paths are built from the sender's name and the client's tokens, following the
        // portal's convention that lets the client predict them and subscribe to Response in
        // advance.
        const std::string handle = prefix + "request/" + sender_part(sender) + "/" + option(options, "handle_token");
        portal->session = prefix + "session/" + sender_part(sender) + "/" + option(options, "session_handle_token");
        g_variant_unref(options);
        // Registers the session object so the app's Close call on it reaches on_call; each
        // CreateSession registers another at the new path.
        g_dbus_connection_register_object(bus, portal->session.c_str(), portal->session_interface, portal->vtable,
                                          portal, nullptr, nullptr);
        // The reply with the handle is sent before Response is emitted on that handle.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(portal->session.c_str()));
        respond(bus, handle, 0, g_variant_builder_end(&results));
    } else if (g_strcmp0(method, "BindShortcuts") == 0) {
        // Child 1 is the shortcut list and child 3 the options; the session handle and parent
        // window are not read.
        GVariant* shortcuts = g_variant_get_child_value(params, 1);
        GVariant* options = g_variant_get_child_value(params, 3);
        const std::string handle = prefix + "request/" + sender_part(sender) + "/" + option(options, "handle_token");
        g_variant_unref(options);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
        // silent: the call still gets its handle, but no Response ever follows, so the client's
        // request stays pending.
        if (portal->mode == "silent") {
            g_variant_unref(shortcuts);
            return;
        }
        if (portal->mode == "refuse") {
            g_variant_unref(shortcuts);
            // refuse: Response code 2 with empty results, and bound keeps what an earlier answered
            // call stored.
            respond(bus, handle, 2, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
            return;
        }
        // answer: bound is replaced by each shortcut's id and its preferred_trigger, empty when
        // absent, for Bound() to report.
        portal->bound.clear();
        GVariantIter it;
        g_variant_iter_init(&it, shortcuts);
        const gchar* id = nullptr;
        GVariant* info = nullptr;
        while (g_variant_iter_next(&it, "(&s@a{sv})", &id, &info)) {
            portal->bound.emplace_back(id, option(info, "preferred_trigger"));
            g_variant_unref(info);
        }
        GVariantBuilder results;
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        // The results echo the requested shortcut list back unchanged.
        g_variant_builder_add(&results, "{sv}", "shortcuts", shortcuts);  // takes the reference
        respond(bus, handle, 0, g_variant_builder_end(&results));
    } else if (g_strcmp0(method, "Activate") == 0) {
        const gchar* id = nullptr;
        g_variant_get(params, "(&s)", &id);
        // Each Activate emits Activated then Deactivated on the portal path with the last session
        // path, timestamp 0 and empty options, whatever id is passed.
        for (const char* signal : {"Activated", "Deactivated"}) {
            GVariant* args = g_variant_new("(ost@a{sv})", portal->session.c_str(), id, static_cast<guint64>(0),
                                           g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
            g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop",
                                          "org.freedesktop.portal.GlobalShortcuts", signal, args, nullptr);
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "Close") == 0) {
        portal->closed = true;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_strcmp0(method, "Closed") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", portal->closed));
    } else if (g_strcmp0(method, "Bound") == 0) {
        // Reports bound in binding order as (id, trigger) pairs, empty before any answered
        // BindShortcuts.
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(ss)"));
        for (const auto& [bound_id, trigger] : portal->bound)
            g_variant_builder_add(&list, "(ss)", bound_id.c_str(), trigger.c_str());
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ss))", &list));
    }
}

// Every property read gets 1, so a client reading version sees 1.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
    return g_variant_new_uint32(1);
}

}  // namespace

int main(int argc, char** argv) {
    Portal portal;
    // Defaults to answer; any mode other than silent or refuse also behaves as answer.
    portal.mode = argc > 1 ? argv[1] : "answer";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "test portal: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // One vtable serves all three interfaces; it lives in main's frame, which lasts as long as the
    // main loop runs.
    const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    portal.session_interface = node->interfaces[2];
    portal.vtable = &vtable;
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable,
                                      &portal, nullptr, nullptr);
    g_dbus_connection_register_object(bus, "/org/zefo/TestPortal", node->interfaces[1], &vtable, &portal, nullptr,
                                      nullptr);
    // Flag 4 asks not to be queued, so a name already owned elsewhere yields a result other than
    // 1, the primary-owner reply, and the program exits.
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    guint32 result = 0;
    if (owned) g_variant_get(owned, "(u)", &result);
    if (!owned || result != 1) {
        std::fprintf(stderr, "test portal: could not own the portal's name\n");
        return 1;
    }
    g_variant_unref(owned);
    // The flush pushes "ready" out even when stdout is a pipe, and only after the name is owned.
    std::printf("ready\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // Nothing quits the loop; the process runs until it is killed.
    g_main_loop_run(loop);
    return 0;
}
