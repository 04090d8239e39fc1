// Helpers of the application's GUI tests (included by *_gui_test.cpp only):
// waiting, a window's page driven through its bridge, and the tray menu as
// the D-Bus menu protocol exports it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <nlohmann/json.hpp>

#include "desktop/window.hpp"

namespace zefo::app::guitest {

using nlohmann::json;
using namespace std::chrono_literals;

inline constexpr auto kWait = 30s;  // upper bound of every wait below

// Polls `ready` every 20 ms until it holds or kWait passed.
inline bool eventually(const std::function<bool()>& ready) {
    // The deadline is fixed before the first poll, so a slow `ready` eats into the same 30 s
    // budget as the sleeps.
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(20ms);
    }
    // One last check after the deadline, so a condition that came true during the final sleep
    // still counts as success.
    return ready();
}

// The outcome of one command call made by the page.
struct Call {
    bool ok = false;
    json value;  // the answer, or the rejection
};

// Owns the window it drives; every eval runs in that window's page, which must already expose the
// `window.__ZEFO__` bridge before `invoke` can answer.
class Page {
public:
    explicit Page(desktop::Window window) : window_(std::move(window)) {}

    desktop::Window& window() { return window_; }

    // Polls until the document has finished loading and both the bridge object and the body exist,
    // or gives up after kWait.
    bool wait_loaded() {
        return eventually([&] {
            auto r = window_.eval_with_result(
                "document.readyState === 'complete' && !!window.__ZEFO__ && !!document.body");
            return r && *r == "true";
        });
    }

    // Script errors come back as a JSON string starting with "eval error: "; output that is not
    // valid JSON becomes a discarded value rather than an exception, because parsing is called
    // with exceptions disabled.
    json eval(const std::string& script) {
        auto r = window_.eval_with_result(script);
        if (!r) return json("eval error: " + r.error());
        return json::parse(*r, nullptr, false);
    }

    // Calls a command through the page's bridge and waits for its answer.
    Call invoke(const std::string& command, const json& args = json::object()) {
        // Each call gets a fresh id and thus its own slot in `window.__zefoTest`, so overlapping
        // calls never read each other's answers; the first id is 1.
        const int id = ++next_;
        const std::string slot = "window.__zefoTest[" + std::to_string(id) + "]";
        // The slot stays null until the promise settles; an undefined result is stored as null so
        // the stringified object still carries a `v` key.
        window_.eval("window.__zefoTest = window.__zefoTest || {};" + slot + " = null;" +
                     "window.__ZEFO__.invoke(" + json(command).dump() + "," + args.dump() + ")" +
                     ".then(function (v) { " + slot + " = {ok: true, v: v === undefined ? null : v}; }," +
                     " function (e) { " + slot + " = {ok: false, v: e}; });");
        json got;
        // While the slot is null, the poll parses to null and keeps waiting; the answer may arrive
        // as a JSON string holding the object's text, which is then parsed a second time.
        eventually([&] {
            got = eval("JSON.stringify(" + slot + ")");
            if (got.is_string()) got = json::parse(got.get<std::string>(), nullptr, false);
            return got.is_object();
        });
        // A timeout is reported as a failed call with the value "no answer".
        if (!got.is_object()) return {false, json("no answer")};
        return {got["ok"].get<bool>(), got["v"]};
    }

private:
    desktop::Window window_;
    int next_ = 0;
};

// The tray menu as the D-Bus menu protocol exports it.
struct MenuRow {
    int id = 0;
    std::string type;   // "separator" or ""
    std::string label;
    bool enabled = true;
    std::string toggle_type;
    // -1 means the item exported no toggle-state; the other defaults above likewise stand in for
    // absent properties.
    int toggle_state = -1;
};

class TrayBus {
public:
    TrayBus() {
        GError* error = nullptr;
        // The bus name of this process's shared session connection is the destination every later
        // call targets; if it cannot be had, dest_ stays empty and every query returns empty or
        // false.
        GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (shared) {
            dest_ = g_dbus_connection_get_unique_name(shared);
            g_object_unref(shared);
        }
        // A connection of our own, so calls travel through the bus to the
        // application's connection like any other client's.
        char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (address) {
            own_ = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, nullptr);
            g_free(address);
        }
        if (error) g_error_free(error);
    }
    ~TrayBus() {
        if (own_) g_object_unref(own_);
    }

    std::vector<MenuRow> layout() {
        std::vector<MenuRow> rows;
        // Asks for the layout under item 0, with recursion depth -1 and an empty property filter,
        // which requests all properties.
        GVariant* reply = call("GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return rows;
        // The reply is (revision, layout); the layout's third field is the array of boxed
        // children, and only this top level is turned into rows, not nested submenus.
        GVariant* root = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* item = g_variant_get_variant(boxed);
            MenuRow row;
            GVariant* props = nullptr;
            g_variant_get(item, "(i@a{sv}@av)", &row.id, &props, nullptr);
            const char* s = nullptr;
            // "&s" borrows the string from props, so it is copied into the row before props is
            // released below.
            if (g_variant_lookup(props, "type", "&s", &s)) row.type = s;
            if (g_variant_lookup(props, "label", "&s", &s)) row.label = s;
            gboolean b = TRUE;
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

    bool click(int id) {
        // Sends a "clicked" event with an int32 0 payload and timestamp 0; true only means the
        // call got a reply.
        GVariant* reply = call("Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (!reply) return false;
        g_variant_unref(reply);
        return true;
    }

    // The icon's title, which tray hosts show as its tooltip.
    std::string title() {
        GVariant* reply = call("Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"),
                               "/org/ayatana/NotificationItem/main", "org.freedesktop.DBus.Properties");
        if (!reply) return "";
        GVariant* boxed = nullptr;
        g_variant_get(reply, "(v)", &boxed);
        // A missing property or a non-string value both yield "".
        std::string out = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ? g_variant_get_string(boxed, nullptr) : "";
        g_variant_unref(boxed);
        g_variant_unref(reply);
        return out;
    }

private:
    GVariant* call(const char* method, GVariant* params, const char* path = "/org/ayatana/NotificationItem/main/Menu",
                   const char* interface = "com.canonical.dbusmenu") {
        // Without our own connection or a destination no call is made; the caller receives
        // nullptr, and otherwise owns the returned reply.
        if (!own_ || dest_.empty()) return nullptr;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(own_, dest_.c_str(), path, interface, method, params, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error) {
            // Holds only the most recent failure's message; a later success does not clear it.
            last_error_ = error->message;
            g_error_free(error);
        }
        return reply;
    }

    std::string dest_;
    GDBusConnection* own_ = nullptr;
    std::string last_error_;
};

}  // namespace zefo::app::guitest
