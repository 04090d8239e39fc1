// "global-shortcut" through the desktop's GlobalShortcuts portal
// (org.freedesktop.portal.GlobalShortcuts on the session bus). The app keeps
// one portal session; each change binds the whole set of shortcuts again.
// Everything here runs on the event-loop thread: the D-Bus calls are
// asynchronous, each with a time-out, and one change runs at a time.
#include <gio/gio.h>

#include <cctype>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "desktop/invoke.hpp"
#include "desktop/plugins/builtins.hpp"
#include "desktop/plugins/common.hpp"

namespace zefo::desktop::plugins {
namespace {

// Well-known bus name and object path of the desktop portal; every method call and signal
// subscription below targets them.
constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kShortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
// The Request interface carries the Response signal a request answers on, and the Close method
// used when a request times out.
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
// Used both when the session bus cannot be reached and when the portal does not answer the version
// query.
constexpr const char* kNoPortal =
    "global shortcuts need the desktop's GlobalShortcuts portal, which this session does not offer";

// The key part of an accelerator as an XKB key name, the form the
// portal's shortcut triggers use; empty when the name is unknown.
std::string xkb_key(std::string_view key) {
    // Lowered first so matching is case-insensitive; for example "KeyA" becomes "keya" and then
    // "a".
    const std::string k = ascii_lower(key);
    // A single letter or digit is its own key name in lower case: "A" gives "a", "7" gives "7".
    if (k.size() == 1 && std::isalnum(static_cast<unsigned char>(k[0]))) return k;
    if (k.size() == 4 && k.rfind("key", 0) == 0 && std::isalpha(static_cast<unsigned char>(k[3])))
        return k.substr(3);  // KeyA
    if (k.size() == 6 && k.rfind("digit", 0) == 0 && std::isdigit(static_cast<unsigned char>(k[5])))
        return k.substr(5);  // Digit1
    // Function keys: "f12" gives n = 12 and "F12". Comparing to_string(n) with the digits rejects
    // "f01" and "f1x" (stoi reads 1 from "1x", but "1" differs from "1x"); the range check rejects
    // "f25", and four-character names such as "f100" never get here.
    if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f' && std::isdigit(static_cast<unsigned char>(k[1]))) {
        const int n = std::stoi(k.substr(1));
        if (n >= 1 && n <= 24 && std::to_string(n) == k.substr(1)) return "F" + std::to_string(n);
    }
    // Built once on first use; its keys are lower case because `k` is, while the values keep the
    // XKB names' own case.
    static const std::map<std::string, std::string> named = {
        {"space", "space"},         {"enter", "Return"},       {"return", "Return"},
        {"tab", "Tab"},             {"escape", "Escape"},      {"esc", "Escape"},
        {"backspace", "BackSpace"}, {"delete", "Delete"},      {"del", "Delete"},
        {"insert", "Insert"},       {"home", "Home"},          {"end", "End"},
        {"pageup", "Page_Up"},      {"pagedown", "Page_Down"}, {"up", "Up"},
        {"down", "Down"},           {"left", "Left"},          {"right", "Right"},
        {"arrowup", "Up"},          {"arrowdown", "Down"},     {"arrowleft", "Left"},
        {"arrowright", "Right"},    {"plus", "plus"},          {"minus", "minus"},
        {"comma", "comma"},         {"period", "period"},      {"slash", "slash"},
        {"backslash", "backslash"}, {"semicolon", "semicolon"}, {"quote", "apostrophe"},
        {"backquote", "grave"},     {"bracketleft", "bracketleft"}, {"bracketright", "bracketright"},
        {"equal", "equal"},         {"printscreen", "Print"},
    };
    // An unknown name gives an empty string, which portal_trigger reports as an error.
    auto it = named.find(k);
    return it == named.end() ? std::string() : it->second;
}

}  // namespace

// Splits on '+': every part but the last must be a modifier, and the last is the key. For example
// "Ctrl+Shift+A" gives parts Ctrl, Shift, A and the trigger "CTRL+SHIFT+a".
Expected<std::string> portal_trigger(std::string_view accelerator) {
    std::vector<std::string_view> parts;
    std::string_view rest = accelerator;
    while (true) {
        auto plus = rest.find('+');
        // "Ctrl++" names the plus key: an empty part followed by nothing.
        if (plus == 0 && rest.size() == 1) {
            parts.push_back("plus");
            break;
        }
        // With no '+' left, substr takes the whole rest. Empty parts can still arise: "Ctrl+" ends
        // with an empty key that xkb_key rejects, and "+A" starts with an empty part that is not a
        // modifier.
        parts.push_back(rest.substr(0, plus));
        if (plus == std::string_view::npos) break;
        rest.remove_prefix(plus + 1);
    }
    std::string modifiers;
    // Flags rather than direct appends, so repeated modifiers collapse and the output order is
    // fixed: "Shift+Ctrl+Shift+A" gives "CTRL+SHIFT+a".
    bool ctrl = false, alt = false, shift = false, logo = false;
    // `i + 1 < size` leaves out the last part, which is the key; `parts` always holds at least one
    // element, so back() is valid.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string m = ascii_lower(parts[i]);
        if (m == "ctrl" || m == "control" || m == "commandorcontrol" || m == "cmdorctrl") ctrl = true;
        else if (m == "alt" || m == "option") alt = true;
        else if (m == "shift") shift = true;
        else if (m == "super" || m == "meta" || m == "cmd" || m == "command" || m == "logo") logo = true;
        else return fail(quoted_name(parts[i]) + " in " + quoted_name(accelerator) + " is not a modifier");
    }
    if (ctrl) modifiers += "CTRL+";
    if (alt) modifiers += "ALT+";
    if (shift) modifiers += "SHIFT+";
    if (logo) modifiers += "LOGO+";
    const std::string key = xkb_key(parts.back());
    if (key.empty()) return fail(quoted_name(accelerator) + " does not end with a key this shell knows");
    return modifiers + key;
}

namespace {

// One portal request: the method call, then its Request object's Response
// signal, or the time-out.
struct Pending {
    // One Pending is shared by the Response subscription, the time-out and the method call, each
    // through its own heap-held PendingPtr, so it lives until the last of them lets go.
    GDBusConnection* bus = nullptr;
    std::string path;  // the Request object the portal answers on
    guint subscription = 0;
    guint timer = 0;
    // Whichever of Response, time-out or call failure comes first wins; later ones find `finished`
    // set and do nothing.
    bool finished = false;
    std::function<void(Expected<GVariant*>)> done;  // results (borrowed) on success

    // Removes the subscription and the timer before running the callback, so neither can fire
    // again. Moving `done` out leaves the member empty, so whatever the callback captured is
    // released when it returns rather than when the last GLib holder drops the Pending.
    void finish(Expected<GVariant*> result) {
        if (finished) return;
        finished = true;
        if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
        subscription = 0;
        if (timer) g_source_remove(timer);
        timer = 0;
        auto callback = std::move(done);
        callback(std::move(result));
    }
};
using PendingPtr = std::shared_ptr<Pending>;

// Destroy-notify for the PendingPtr copies handed to GLib as user data; each one drops a single
// reference.
void delete_pending(gpointer p) { delete static_cast<PendingPtr*>(p); }

// Holds the portal session and the bound shortcuts for one plugin. Asynchronous callbacks capture
// shared_from_this so the State outlives them; the signal handlers hold only weak pointers.
struct State : std::enable_shared_from_this<State> {
    AppHandle app;
    GlobalShortcutSettings settings;
    GDBusConnection* bus = nullptr;
    std::string session;  // the portal session's object path, empty before one exists
    // Keyed by the shortcut text as given to register, which is also the id sent to the portal and
    // received back in the signals.
    std::map<std::string, std::string> bound;  // shortcut -> label of the window that registered it
    // Signal subscription ids, 0 while there is no session.
    guint activated = 0;
    guint deactivated = 0;
    unsigned next_token = 0;
    // Every change must call next() exactly once when it ends; a change that never does would
    // stall all later ones.
    std::deque<std::function<void()>> queue;  // changes waiting for the running one
    bool busy = false;

    State(AppHandle a, GlobalShortcutSettings s) : app(std::move(a)), settings(std::move(s)) {}
    // drop_session still needs the bus, so it runs before the bus is released.
    ~State() {
        drop_session();
        if (bus) g_object_unref(bus);
    }

    // Converts milliseconds to the gint that GDBus takes as a call time-out.
    gint call_timeout() const { return static_cast<gint>(settings.call_timeout.count()); }

    void enqueue(std::function<void()> change) {
        queue.push_back(std::move(change));
        if (!busy) next();
    }
    // Clearing `busy` when the queue runs empty lets the next enqueue start its change at once.
    void next() {
        if (queue.empty()) {
            busy = false;
            return;
        }
        busy = true;
        // The change is taken off the queue before it runs, so a change that ends synchronously
        // and calls next() moves straight on to the following one.
        auto change = std::move(queue.front());
        queue.pop_front();
        change();
    }

    // A counter-based suffix, so every request and session token is distinct within this State.
    std::string token() { return "zefo" + std::to_string(++next_token); }

    // The Request path the portal uses for `token`: our unique name without
    // the ':' and with '.' turned into '_'.
    std::string request_path(const std::string& token) const {
        // For example the unique name ":1.42" becomes "1_42", giving the path ".../request/1_42/"
        // followed by the token.
        std::string sender = g_dbus_connection_get_unique_name(bus);
        if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
        for (char& c : sender)
            if (c == '.') c = '_';
        return std::string(kPortalPath) + "/request/" + sender + "/" + token;
    }

    // Listens for the Response signal on the request's path: code 0 is
    // success, anything else (1: the user cancelled, 2: ended otherwise) a refusal.
    static void subscribe_response(const PendingPtr& pending) {
        // The match is limited to the portal's name, the Request interface, the Response member
        // and this one path.
        pending->subscription = g_dbus_connection_signal_subscribe(
            pending->bus, kPortalName, kRequestInterface, "Response", pending->path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
               gpointer data) {
                // A local copy keeps the Pending alive through finish, which unsubscribes and so
                // may free the user data this copy came from.
                PendingPtr p = *static_cast<PendingPtr*>(data);
                // A malformed signal is ignored; the time-out still ends the request.
                if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
                guint32 code = 0;
                GVariant* results = nullptr;
                // `@a{sv}` yields a new reference that is released after finish, so the callback
                // only borrows `results` for the length of the call.
                g_variant_get(params, "(u@a{sv})", &code, &results);
                if (code == 0) p->finish(results);
                else p->finish(fail("the desktop refused the shortcut (response code " + std::to_string(code) + ")"));
                g_variant_unref(results);
            },
            new PendingPtr(pending), delete_pending);
    }

    // Calls `method` of the GlobalShortcuts interface with `params`, whose
    // options carry `token` as handle_token, and waits for its Response.
    void request(const char* method, GVariant* params, const std::string& token,
                 std::function<void(Expected<GVariant*>)> done) {
        auto pending = std::make_shared<Pending>();
        pending->bus = bus;
        pending->path = request_path(token);
        pending->done = std::move(done);
        // Subscribed before the call, so an early Response is not missed.
        subscribe_response(pending);
        // The timer holds its own PendingPtr and fires after response_timeout milliseconds unless
        // finish removes it first.
        pending->timer = g_timeout_add_full(
            G_PRIORITY_DEFAULT, static_cast<guint>(settings.response_timeout.count()),
            [](gpointer data) -> gboolean {
                PendingPtr p = *static_cast<PendingPtr*>(data);
                // Zeroed before finish so finish does not remove the source being dispatched;
                // returning G_SOURCE_REMOVE removes it instead.
                p->timer = 0;
                // The portal keeps the request open: close it, nobody waits for it now.
                g_dbus_connection_call(p->bus, kPortalName, p->path.c_str(), kRequestInterface, "Close", nullptr,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr, nullptr);
                p->finish(fail("the desktop's GlobalShortcuts portal did not answer in time"));
                return G_SOURCE_REMOVE;
            },
            new PendingPtr(pending), delete_pending);
        // GDBus checks the reply against "(o)", the Request path, and fails the call after
        // call_timeout milliseconds.
        g_dbus_connection_call(
            bus, kPortalName, kPortalPath, kShortcutsInterface, method, params, G_VARIANT_TYPE("(o)"),
            G_DBUS_CALL_FLAGS_NONE, call_timeout(), nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                // The method call's own PendingPtr reference is freed here exactly once, whichever
                // way the callback returns.
                std::unique_ptr<PendingPtr> holder(static_cast<PendingPtr*>(data));
                PendingPtr p = *holder;
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                // A failed call ends the request with the portal's error text; finish also removes
                // the subscription and the timer.
                if (!reply) {
                    std::string why = std::string("the desktop's GlobalShortcuts portal failed: ") + error->message;
                    g_error_free(error);
                    p->finish(fail(why));
                    return;
                }
                const gchar* handle = nullptr;
                g_variant_get(reply, "(&o)", &handle);
                // An older portal may answer on another path than the one asked for.
                if (!p->finished && p->path != handle) {
                    g_dbus_connection_signal_unsubscribe(p->bus, p->subscription);
                    p->path = handle;
                    subscribe_response(p);
                }
                g_variant_unref(reply);
            },
            new PendingPtr(pending));
    }

    // Whether the session bus has the portal with the GlobalShortcuts
    // interface: its `version` property answers.
    void check_portal(std::function<void(Expected<void>)> done) {
        // Connects to the session bus on first use, synchronously; the connection is kept for the
        // State's lifetime.
        if (!bus) {
            GError* error = nullptr;
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (!bus) {
                // The bus error's own text is dropped; the caller always gets kNoPortal.
                g_error_free(error);
                done(fail(kNoPortal));
                return;
            }
        }
        // The callback is moved to the heap to pass it through GLib's user data; the reply handler
        // takes ownership and frees it.
        auto* holder = new std::function<void(Expected<void>)>(std::move(done));
        g_dbus_connection_call(
            bus, kPortalName, kPortalPath, "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", kShortcutsInterface, "version"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NONE, call_timeout(), nullptr,
            [](GObject* source, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::function<void(Expected<void>)>> cb(
                    static_cast<std::function<void(Expected<void>)>*>(data));
                GError* error = nullptr;
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
                if (!reply) {
                    g_error_free(error);
                    (*cb)(fail(kNoPortal));
                    return;
                }
                g_variant_unref(reply);
                (*cb)(Expected<void>{});
            },
            holder);
    }

    void subscribe_activations() {
        auto handler = [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                          GVariant* params, gpointer data) {
            // A weak pointer keeps the subscriptions from holding the State alive; once the State
            // is gone, signals are ignored.
            auto self = static_cast<std::weak_ptr<State>*>(data)->lock();
            if (!self || !g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
            const gchar* session = nullptr;
            const gchar* id = nullptr;
            // The signal carries the session handle, the shortcut id, a timestamp and options; the
            // last two are skipped.
            g_variant_get(params, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
            // Signals for other sessions on the same portal path are ignored.
            if (self->session != session) return;
            auto it = self->bound.find(id);
            if (it == self->bound.end()) return;  // unregistered meanwhile
            // One handler serves both subscriptions, and the signal name tells a press from a
            // release.
            const bool pressed = std::string_view(signal) == "Activated";
            nlohmann::json payload = {{"shortcut", it->first}, {"state", pressed ? "Pressed" : "Released"}};
            (void)self->app.emit_to(it->second, "global-shortcut", payload);
        };
        auto free_weak = [](gpointer p) { delete static_cast<std::weak_ptr<State>*>(p); };
        // Each subscription gets its own weak_ptr copy, which free_weak deletes when that
        // subscription is removed.
        activated = g_dbus_connection_signal_subscribe(bus, kPortalName, kShortcutsInterface, "Activated",
                                                       kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, handler,
                                                       new std::weak_ptr<State>(weak_from_this()), free_weak);
        deactivated = g_dbus_connection_signal_subscribe(bus, kPortalName, kShortcutsInterface, "Deactivated",
                                                         kPortalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, handler,
                                                         new std::weak_ptr<State>(weak_from_this()), free_weak);
    }

    // Closes the portal session (nothing is bound any more).
    void drop_session() {
        // Without a bus no session or subscription can exist, so there is nothing to close.
        if (!bus) return;
        if (activated) g_dbus_connection_signal_unsubscribe(bus, activated);
        if (deactivated) g_dbus_connection_signal_unsubscribe(bus, deactivated);
        activated = deactivated = 0;
        // The Close call has no callback: nothing waits for the session to be closed.
        if (!session.empty())
            g_dbus_connection_call(bus, kPortalName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                                   nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout(), nullptr, nullptr,
                                   nullptr);
        // Cleared so the next ensure_session creates a fresh session; `bound` is left to the
        // caller.
        session.clear();
    }

    void ensure_session(std::function<void(Expected<void>)> done) {
        // An existing session is reused, so only the first change creates one.
        if (!session.empty()) {
            done(Expected<void>{});
            return;
        }
        // Two separate tokens: one names the Request object of this call, the other the session to
        // create.
        const std::string request_token = token();
        const std::string session_token = token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request_token.c_str()));
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
        // The floating GVariant is consumed by the D-Bus call made inside request.
        GVariant* params = g_variant_new("(a{sv})", &options);
        // The captured shared pointer keeps the State alive until the portal answers.
        auto self = shared_from_this();
        request("CreateSession", params, request_token, [self, done = std::move(done)](Expected<GVariant*> results) {
            if (!results) return done(fail(results.error()));
            // A text in the documented form; an object path from some portals.
            GVariant* handle = g_variant_lookup_value(*results, "session_handle", nullptr);
            const bool usable = handle && (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) ||
                                           g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH));
            // g_variant_get_string accepts both the string and the object path type checked just
            // above.
            if (usable) self->session = g_variant_get_string(handle, nullptr);
            if (handle) g_variant_unref(handle);
            if (!usable) return done(fail("the desktop's GlobalShortcuts portal gave no session"));
            // Activation signals are only subscribed once a session exists to match them against.
            self->subscribe_activations();
            done(Expected<void>{});
        });
    }

    // Binds exactly `wanted` in the session.
    void bind(const std::map<std::string, std::string>& wanted, std::function<void(Expected<void>)> done) {
        // The whole wanted set is sent each time, so a shortcut left out of `wanted` is no longer
        // bound.
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        for (const auto& [id, label] : wanted) {
            // An id without a trigger is still sent, with only its description.
            auto trigger = portal_trigger(id);  // checked when registered
            GVariantBuilder info;
            g_variant_builder_init(&info, G_VARIANT_TYPE("a{sv}"));
            const std::string description = "Zefo shortcut " + id;
            g_variant_builder_add(&info, "{sv}", "description", g_variant_new_string(description.c_str()));
            if (trigger)
                g_variant_builder_add(&info, "{sv}", "preferred_trigger", g_variant_new_string(trigger->c_str()));
            g_variant_builder_add(&shortcuts, "(sa{sv})", id.c_str(), &info);
        }
        const std::string request_token = token();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(request_token.c_str()));
        // Arguments are the session path, the shortcuts, an empty parent-window identifier and the
        // options carrying the request token.
        GVariant* params = g_variant_new("(oa(sa{sv})sa{sv})", session.c_str(), &shortcuts, "", &options);
        // On success the portal's results are not inspected.
        request("BindShortcuts", params, request_token, [done = std::move(done)](Expected<GVariant*> results) {
            if (!results) return done(fail(results.error()));
            done(Expected<void>{});
        });
    }

    void register_shortcuts(std::vector<std::string> ids, std::string label, Responder responder) {
        auto self = shared_from_this();
        // The wanted set is built from `bound` when the change runs, not when it is queued, so it
        // includes what earlier changes did.
        enqueue([self, ids = std::move(ids), label = std::move(label), responder]() mutable {
            auto wanted = self->bound;
            // emplace keeps an existing entry: a shortcut already registered by another window
            // stays with that window's label.
            for (const auto& id : ids) wanted.emplace(id, label);
            // Also covers an empty list, which resolves with null without touching the portal.
            if (wanted.size() == self->bound.size()) {  // all of them are bound already
                responder.resolve(nullptr);
                return self->next();
            }
            // Each path of the chain ends in finish, which answers and then calls next() once.
            auto finish = [self, responder](Expected<void> r) {
                if (r) responder.resolve(nullptr);
                else responder.reject(r.error());
                self->next();
            };
            // Portal check, then session, then bind; `bound` changes only when the bind succeeds,
            // so a failure leaves the previous set in place.
            self->check_portal([self, wanted = std::move(wanted), finish](Expected<void> present) {
                if (!present) return finish(present);
                self->ensure_session([self, wanted, finish](Expected<void> session) {
                    if (!session) return finish(session);
                    self->bind(wanted, [self, wanted, finish](Expected<void> bound) {
                        if (bound) self->bound = wanted;
                        finish(bound);
                    });
                });
            });
        });
    }

    void unregister_shortcuts(std::vector<std::string> ids, Responder responder) {
        auto self = shared_from_this();
        enqueue([self, ids = std::move(ids), responder] {
            auto remaining = self->bound;
            for (const auto& id : ids) remaining.erase(id);
            // Unregistering shortcuts that are not bound answers null without a portal call.
            if (remaining.size() == self->bound.size()) {  // none of them was bound
                responder.resolve(nullptr);
                return self->next();
            }
            // When nothing remains, the session is closed instead of binding an empty set.
            if (remaining.empty()) {
                self->bound.clear();
                self->drop_session();
                responder.resolve(nullptr);
                return self->next();
            }
            self->bind(remaining, [self, remaining, responder](Expected<void> r) {
                // What the portal still binds and we no longer want never reaches a page.
                self->bound = remaining;
                if (r) responder.resolve(nullptr);
                else responder.reject(r.error());
                self->next();
            });
        });
    }
};

// `shortcuts`: one accelerator or a list of them, each one the portal can take.
Expected<std::vector<std::string>> shortcut_list(const Invoke& call) {
    // Takes a single text or an array of texts; an empty array gives an empty list.
    const auto& args = call.args();
    if (!args.is_object() || !args.contains("shortcuts"))
        return fail(invalid_args(call, "shortcuts", missing_key(call.command(), "shortcuts")));
    const auto& value = args["shortcuts"];
    std::vector<std::string> out;
    if (value.is_string()) {
        out.push_back(value.get<std::string>());
    } else if (value.is_array()) {
        for (const auto& item : value) {
            if (!item.is_string()) return fail(invalid_args(call, "shortcuts", "expected a shortcut or a list of them"));
            out.push_back(item.get<std::string>());
        }
    } else {
        return fail(invalid_args(call, "shortcuts", "expected a shortcut or a list of them"));
    }
    return out;
}

}  // namespace

// One State per plugin, shared by both commands, so all windows' shortcuts go through one session
// and one change queue.
Plugin make_global_shortcut_plugin(AppHandle app, GlobalShortcutSettings settings) {
    auto state = std::make_shared<State>(std::move(app), std::move(settings));
    LaterCommands later;
    later["register"] = [state](const Invoke& call) -> Expected<Later> {
        // Every accelerator is checked here, before anything is queued, so one bad entry rejects
        // the whole call and nothing is bound.
        ZEFO_TRY(auto ids, shortcut_list(call));
        for (const auto& id : ids) {
            auto trigger = portal_trigger(id);
            if (!trigger) return fail(invalid_args(call, "shortcuts", trigger.error().message));
        }
        // The caller's window label is captured now; presses are later sent to the window with
        // that label.
        return [state, ids = std::move(ids), label = call.window().label()](Responder responder) {
            state->register_shortcuts(ids, label, std::move(responder));
        };
    };
    later["unregister"] = [state](const Invoke& call) -> Expected<Later> {
        ZEFO_TRY(auto ids, shortcut_list(call));
        return [state, ids = std::move(ids)](Responder responder) { state->unregister_shortcuts(ids, std::move(responder)); };
    };
    // No immediate commands: both commands answer later through a Responder.
    return command_plugin("global-shortcut", {}, std::move(later));
}

}  // namespace zefo::desktop::plugins
