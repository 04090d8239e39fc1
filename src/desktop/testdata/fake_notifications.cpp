// A small desktop notification service for tests: owns
// org.freedesktop.Notifications on the session bus and appends every
// Notify call to the file named by its one argument, one JSON object a line
// {"app", "summary", "body"}. It writes the line {"ready":true} once it owns
// the name, and ends on SIGTERM or when the bus goes away.

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

namespace {

// The four methods the server answers, parsed once in main into g_node and registered as one
// interface when the bus is acquired.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Globals, because the bus callbacks are registered without user data.
std::string g_log_path;
// The next id returned by Notify: it starts at 1 and grows by one per call.
guint32 g_next_id = 1;
GMainLoop* g_loop = nullptr;

// The file is opened and closed for every line, so a reader polling it sees whole lines. If the
// open fails, the line is dropped without notice. The replace handler turns invalid UTF-8 into
// replacement characters instead of throwing from dump.
void append(const nlohmann::json& line) {
    if (FILE* f = std::fopen(g_log_path.c_str(), "a")) {
        std::fputs((line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n").c_str(), f);
        std::fclose(f);
    }
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer) {
    std::string name = method;
    if (name == "Notify") {
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        // `replaces` and `icon` are read but not logged.
        g_variant_get_child(params, 0, "&s", &app);
        g_variant_get_child(params, 1, "u", &replaces);
        g_variant_get_child(params, 2, "&s", &icon);
        g_variant_get_child(params, 3, "&s", &summary);
        g_variant_get_child(params, 4, "&s", &body);
        append({{"app", app}, {"summary", summary}, {"body", body}});
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", g_next_id++));
    } else if (name == "CloseNotification") {
        // CloseNotification has no out arguments, so an empty reply is returned.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
        const gchar* caps[] = {"body", nullptr};
        // "(^as)" builds the string array from the null-terminated C array; the only capability
        // advertised is "body".
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "zefo", "1", "1.2"));
    }
}

GDBusNodeInfo* g_node = nullptr;
const GDBusInterfaceVTable kVtable = {on_call, nullptr, nullptr, {}};

// Runs once the bus connection exists and before the name is acquired, so the object is already
// registered when clients can reach the name.
void on_bus(GDBusConnection* connection, const gchar*, gpointer) {
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", g_node->interfaces[0], &kVtable,
                                      nullptr, nullptr, nullptr);
}

// "ready" is written only after the name is owned, so a test waiting for it knows Notify calls
// will reach this process.
void on_name(GDBusConnection*, const gchar*, gpointer) { append({{"ready", true}}); }

// Called when the name is lost, cannot be acquired or the connection closes; the loop then ends.
void on_lost(GDBusConnection*, const gchar*, gpointer) { g_main_loop_quit(g_loop); }

// g_unix_signal_add runs this from the main loop rather than in signal context; returning
// G_SOURCE_REMOVE detaches it after the first SIGTERM.
gboolean on_term(gpointer) {
    g_main_loop_quit(g_loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

// A wrong argument count exits with 2. With no owner flags, a name already held elsewhere triggers
// on_lost, and the program exits without writing "ready".
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <log file>\n", argv[0]);
        return 2;
    }
    g_log_path = argv[1];
    g_node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    g_loop = g_main_loop_new(nullptr, FALSE);
    g_unix_signal_add(SIGTERM, on_term, nullptr);
    guint owner = g_bus_own_name(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                                 on_bus, on_name, on_lost, nullptr, nullptr);
    g_main_loop_run(g_loop);
    g_bus_unown_name(owner);
    g_main_loop_unref(g_loop);
    g_dbus_node_info_unref(g_node);
    return 0;
}
