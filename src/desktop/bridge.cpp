// The command bridge (ipc scheme), the app protocol, page events and the
// page-side script that every frame receives.

#include <cstdio>

#include "desktop/channel.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "desktop/csp.hpp"
#include "desktop/internal.hpp"

namespace zefo::desktop {
namespace detail {

// Shared by every copy of one call's Responder. Whichever copy first claims it sends the answer;
// if none does, the destructor answers so the page's fetch is not left waiting.
struct ResponderState {
    std::shared_ptr<AppState> app;
    WebKitURISchemeRequest* request = nullptr;  // one reference, released on the event-loop thread
    std::string allow_origin;
    std::string command;
    // The time the request reached on_ipc_request, reported to the bridge timer together with the
    // answer.
    std::chrono::steady_clock::time_point arrived;
    std::mutex mu;
    bool answered = false;

    ~ResponderState();
    // Takes the single right to answer under the mutex; every later caller gets false and sends
    // nothing.
    bool claim() {
        std::lock_guard lk(mu);
        if (answered) return false;
        answered = true;
        return true;
    }
};

namespace {

// The one application whose schemes the web context serves. The context's
// schemes can be registered only once per process.
std::mutex g_current_mu;
// Weak so that the schemes never keep an application alive. Handlers find their application here
// because they are registered without user data.
std::weak_ptr<AppState> g_current;

std::shared_ptr<AppState> current_app() {
    std::lock_guard lk(g_current_mu);
    return g_current.lock();
}

std::string dump(const nlohmann::ordered_json& value) {
    return compact_json(value);
}

// The refusals of a name the page gave that nobody answers.
std::string no_such_command(std::string_view name) { return not_found("command " + escape_for_message(name)); }
std::string no_such_plugin(std::string_view name) { return not_found("plugin " + escape_for_message(name)); }

// Builds a response from the status, headers and body and completes the request. A Content-Type
// header also sets the response's content type.
void finish_request(WebKitURISchemeRequest* request, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers, std::string body) {
    // The stream owns the body as it is: a large answer is not copied on the event loop.
    const gint64 size = gint64(body.size());
    // The heap string is freed by the GBytes free function once the bytes are released.
    auto* held = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(held->data(), held->size(),
                                               [](gpointer text) { delete static_cast<std::string*>(text); }, held);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (auto& [name, value] : headers) {
        soup_message_headers_append(soup, name.c_str(), value.c_str());
        if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
            webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's own references are dropped here, after the request has been finished
    // with the response.
    g_object_unref(response);
    g_object_unref(stream);
}

// Answers an ipc request and releases its reference, on the event-loop thread.
// `command` names a dispatched command, timed when a bridge timer is set.
void answer(const std::shared_ptr<AppState>& app, WebKitURISchemeRequest* request, int status,
            const std::string& allow_origin, std::string body, const std::string* command = nullptr,
            std::chrono::steady_clock::time_point arrived = {}) {
    std::weak_ptr<AppState> owner = app;  // the probe only; the answer needs no app
    // The job releases the request reference taken in on_ipc_request, once, after the answer is
    // sent.
    auto job = [owner, request, status, allow_origin, body = std::move(body),
                timed = command ? *command : std::string(), arrived]() mutable {
        std::vector<std::pair<std::string, std::string>> headers{{"Content-Type", "application/json"}};
        // The caller's origin is echoed back so a cross-origin fetch from that frame can read the
        // answer; with no origin the header is left out.
        if (!allow_origin.empty()) headers.emplace_back("Access-Control-Allow-Origin", allow_origin);
        finish_request(request, status, headers, std::move(body));
        g_object_unref(request);
        if (timed.empty()) return;
        // The elapsed time runs from arrival until after the answer is handed over, so the timer
        // covers the body read and the handling as well.
        if (auto app = owner.lock(); app && app->bridge_timer)
            app->bridge_timer(timed, std::chrono::steady_clock::now() - arrived);
    };
    // An answer given on the event-loop thread runs at once; one given on another thread is queued
    // there.
    if (on_main_thread(*app))
        job();
    else
        run_on_main(app, std::move(job));
}

std::string read_body(WebKitURISchemeRequest* request) {
    std::string out;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return out;
    char buffer[16384];
    for (;;) {
        // Reads in 16 KiB pieces until the end or a read error. An error stops the loop, and what
        // was read so far is returned.
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        out.append(buffer, size_t(n));
    }
    g_object_unref(stream);
    return out;
}

std::string unescape(const char* text) {
    if (!text) return {};
    gchar* plain = g_uri_unescape_string(text, nullptr);
    // When GLib cannot decode the escapes it returns null, and the path is kept as given.
    if (!plain) return text;
    std::string out(plain);
    g_free(plain);
    return out;
}

Answer event_command(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& ws,
                     const Invoke& call) {
    Args args(call);
    // Every event command needs a string `event`; a missing or non-string one fails before any
    // other step.
    ZEFO_TRY(const std::string event, args.text("event"));
    if (call.command() == "emit" || call.command() == "emit_to") {
        // An absent payload becomes JSON null. The ordered value is converted to the plain JSON
        // type that emit takes.
        const nlohmann::json payload = call.args().contains("payload") ? nlohmann::json(call.args()["payload"]) : nlohmann::json();
        if (call.command() == "emit") {
            AppHandle(app).emit(event, payload);
            return nullptr;
        }
        // The target: a window label, or {kind: "Any"} / no target for every window.
        const auto& args_json = call.args();
        std::optional<std::string> label;
        // A string target and {label: ...} both name one window. {kind: "Any"}, null or no target
        // at all reach every window, and anything else is refused.
        if (args_json.contains("target")) {
            const auto& t = args_json["target"];
            if (t.is_string()) {
                label = t.get<std::string>();
            } else if (t.is_object() && t.contains("label") && t["label"].is_string()) {
                label = t["label"].get<std::string>();
            } else if (!(t.is_object() && t.value("kind", "") == "Any") && !t.is_null()) {
                return fail("invalid args `target` for command `emit_to`: expected a window label");
            }
        }
        if (!label) {
            AppHandle(app).emit(event, payload);
            return nullptr;
        }
        // Any failure of emit_to is returned as the call's result.
        ZEFO_TRY(AppHandle(app).emit_to(*label, event, payload));
        return nullptr;
    }
    if (call.command() == "listen") {
        // Listening is counted per event per window, so two listeners for one event need two
        // unlistens before deliver_event stops reaching that window.
        ++ws->listened[event];
        return nullptr;
    }
    if (call.command() == "unlisten") {
        auto it = ws->listened.find(event);
        // Unlistening an event that was never listened to is ignored rather than refused.
        if (it != ws->listened.end() && --it->second <= 0) ws->listened.erase(it);
        return nullptr;
    }
    return fail(no_such_command(call.command()));
}

void dispatch_call(const std::shared_ptr<AppState>& app, const std::shared_ptr<WindowState>& ws, const Invoke& call) {
    try {
        if (!call.plugin().empty()) {
            // The event plugin is served here, not from the plugin list.
            if (call.plugin() == "event") return call.answer(event_command(app, ws, call));
            for (auto& plugin : app->plugins) {
                if (plugin.name != call.plugin()) continue;
                // A plugin with no invoke function, or one that returns false, has not taken the
                // command.
                if (!plugin.invoke || !plugin.invoke(call)) call.reject(no_such_command(call.command()));
                return;
            }
            return call.reject(no_such_plugin(call.plugin()));
        }
        // With no handler, or when the handler returns false, the command counts as unknown.
        if (!app->command_handler || !app->command_handler(call))
            call.reject(no_such_command(call.command()));
    } catch (const std::exception& e) {
        // A thrown exception becomes a rejection; if the handler had already answered, the claim
        // in ResponderState drops it.
        call.reject(e.what());
    }
}

// The refusal of a call nobody can take, given before its body is read; none
// when the call may have a taker (a plugin decides on its commands itself).
std::optional<std::string> no_taker(const AppState& app, const std::string& command) {
    // Only the plugin's existence is checked here; its commands are checked when it is invoked.
    if (auto parts = split_plugin_command(command)) {
        if (parts->first == "event") return std::nullopt;
        for (const auto& plugin : app.plugins)
            if (plugin.name == parts->first) return std::nullopt;
        return no_such_plugin(parts->first);
    }
    // Without a names predicate every plain command passes here and is left to the handler.
    if (!app.command_names || app.command_names(command)) return std::nullopt;
    return no_such_command(command);
}

void on_ipc_request(WebKitURISchemeRequest* request, gpointer) {
    // Taken first so the timed span includes the access checks and the body read.
    const auto arrived = std::chrono::steady_clock::now();
    auto app = current_app();
    // Without a live application the request fails at once: there is nothing to dispatch to, and
    // no reference has been taken yet.
    if (!app) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application is gone");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // This reference keeps the request alive across threads and queued reads; answer releases it
    // once the request is finished.
    g_object_ref(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin = origin_header ? origin_header : "";
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // The page script percent-encodes the command, as in "/plugin%3Aevent%7Clisten"; decoding
    // gives "/plugin:event|listen".
    std::string path = unescape(webkit_uri_scheme_request_get_path(request));
    auto reject = [&](int status, const std::string& message) {
        answer(app, request, status, origin, dump(message));
    };

    // Each refusal is answered with a JSON string. The checks run in this order: method, window,
    // origin, access, then taker, all before the body is read.
    if (!method || std::string_view(method) != "POST") return reject(405, "the command bridge takes POST requests");
    // The echo path skips every check below and answers with the body as read.
    if (app->ipc_echo && path == "/__echo__") {
        static const std::string echo = "__echo__";
        return answer(app, request, 200, origin, read_body(request), &echo, arrived);
    }

    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    auto ws = view ? window_of(view) : nullptr;
    // A request from a view that is not one of this application's live windows is refused.
    if (!ws || !ws->alive) return reject(400, "the caller is not a window of this application");
    // The engine sets Origin on every cross-origin request and pages cannot
    // forge it; without it the calling frame cannot be named.
    if (origin.empty() || origin == "null") return reject(403, "the caller's origin is unknown");
    // The caller counts as local only when its origin is exactly the application's own.
    Origin caller{origin == app_origin(app->config), origin};

    // Drops the leading slash, so "/get_api_base" gives "get_api_base".
    std::string command = path.empty() ? path : path.substr(1);
    // The access check needs only the command, the window and the origin:
    // a refused call is answered before a byte of its body is read.
    Expected<void> allowed;
    {
        AccessRequest access{command, ws->label, ws->label, caller};
        // An access check that throws refuses the call with its text. With no check set, only
        // local callers are allowed.
        if (app->access_check) {
            try {
                allowed = app->access_check(access);
            } catch (const std::exception& e) {
                allowed = fail(std::string("the access check failed: ") + e.what());
            }
        } else if (!caller.local) {
            allowed = fail("command " + escape_for_message(command) + " is not allowed from " + escape_for_message(origin));
        }
    }
    if (!allowed) return reject(400, allowed.error().message);
    if (auto refusal = no_taker(*app, command)) return reject(400, *refusal);

    const char* type = headers ? soup_message_headers_get_one(headers, "Content-Type") : nullptr;
    // The page script marks binary bodies with this type; any other body is read as JSON
    // arguments.
    const bool raw = type && g_str_has_prefix(type, "application/octet-stream");
    // The view's calls take effect in the order the page sent them: a small
    // call sent after a large one, whose body is read on a worker, waits
    // for it in the view's line.
    const CallLine::Place place = ws->calls.arrive();
    // Runs in the view's order once the body is ready. A read failure is answered with its status,
    // a window closed in the meantime is refused, and otherwise the call gets a fresh
    // ResponderState holding the request.
    auto dispatch = [app, ws, request, origin, caller, command, arrived](CommandBody& body) {
        if (body.status != 0) return answer(app, request, body.status, origin, dump(body.error));
        if (!ws->alive) return answer(app, request, 400, origin, dump("the calling window is gone"));
        auto rs = std::make_shared<ResponderState>();
        rs->app = app;
        rs->request = request;
        rs->allow_origin = origin;
        rs->command = command;
        rs->arrived = arrived;
        // The Responder shares that state, so the request is answered at most once, and by the
        // state's destructor if the handler never answers.
        Invoke call(command, std::move(body.args), std::move(body.raw), Window(ws), caller, Responder(rs));
        dispatch_call(app, ws, call);
    };
    // The body limit is applied while reading. The callback hands the body to the view's line at
    // the place taken above.
    read_command_body(app, request, raw, command, app->config.max_command_body,
                      [ws, place, dispatch = std::move(dispatch)](CommandBody body) {
                          ws->calls.ready(place, [dispatch, body = std::move(body)]() mutable { dispatch(body); });
                      });
}

void on_app_request(WebKitURISchemeRequest* request, gpointer) {
    auto app = current_app();
    // Stays 404 with an empty body unless the app's own origin is requested and a protocol handler
    // answers.
    ProtocolResponse response{404, {}, {}};
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    ProtocolRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    req.method = method ? method : "GET";
    req.uri = uri ? uri : "";
    req.path = unescape(webkit_uri_scheme_request_get_path(request));
    // Handlers always see a path that starts with '/'.
    if (req.path.empty() || req.path.front() != '/') req.path.insert(0, "/");
    // Only the app's own origin is served; any other host of the scheme
    // would be a second origin that the access rules do not know.
    std::string own = app ? app_origin(app->config) + "/" : std::string();
    // The trailing slash in the prefix keeps a host that merely begins with the app's host from
    // matching.
    bool own_origin = app && req.uri.compare(0, own.size(), own) == 0;
    if (own_origin && app->protocol) {
        try {
            response = app->protocol(req);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[desktop] app protocol handler failed for %s: %s\n", req.path.c_str(), e.what());
            response = ProtocolResponse{500, {}, {}};
        }
    }
    // Pages reach the command bridge by fetch: their policy must allow it.
    for (auto& [name, value] : response.headers)
        if (g_ascii_strcasecmp(name.c_str(), "Content-Security-Policy") == 0) add_bridge_to_csp(value);
    finish_request(request, response.status, response.headers, std::move(response.body));
}

}  // namespace

ResponderState::~ResponderState() {
    // A state that never held both a request and an application has nothing to answer.
    if (!request || !app) return;
    if (!answered) {
        // Claimed without the lock because this is the last owner, so no Responder copy can claim
        // at the same time.
        answered = true;
        answer(app, request, 400, allow_origin, dump("command " + command + " was not answered"));
    }
}

void register_schemes(const std::shared_ptr<AppState>& app) {
    {
        std::lock_guard lk(g_current_mu);
        // Each new application becomes the one the handlers serve, even when the registration
        // below is skipped.
        g_current = app;
    }
    // The schemes go into the default web context once per process; later calls only swap the
    // current application.
    static bool registered = false;
    if (registered) return;
    registered = true;
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Both schemes are marked secure and CORS-enabled, so app pages can fetch the ipc scheme
    // across origins.
    for (const char* scheme : {app->config.protocol_scheme.c_str(), "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, app->config.protocol_scheme.c_str(), on_app_request, nullptr,
                                           nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc_request, nullptr, nullptr);
    connect_downloads(context);
}

void deliver_event(const std::shared_ptr<AppState>& app, const std::string& label, std::string_view event,
                   const nlohmann::json& payload) {
    // Windows are copied out under the lock, and the scripts run after the lock is released.
    std::vector<std::shared_ptr<WindowState>> targets;
    {
        std::lock_guard lk(app->mu);
        for (auto& [l, w] : app->windows)
            if (label.empty() || l == label) targets.push_back(w);
    }
    std::string name(event);
    std::string script;
    for (auto& ws : targets) {
        // Only live windows that listen to the event receive it; an empty label means every
        // window.
        if (!ws->alive || !ws->webview || !ws->listened.count(name)) continue;
        // The script is built once, for the first window that needs it, and reused for the rest.
        if (script.empty())
            script = "window.__ZEFO__&&window.__ZEFO__.__dispatch(" + dump(name) + "," + dump(payload) + ")";
        webkit_web_view_evaluate_javascript(ws->webview, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    }
}

// Builds the script from three parts: the size guard, the relay code or a null relay, and the
// invoke, event and channel functions frozen onto window.__ZEFO__.
std::string bridge_script(const std::string& relay_code, std::size_t max_body) {
    // A body over the limit is refused in the page, with the shell's own
    // text: the engine hands a request's whole body to the event-loop thread
    // before the shell sees it, so a huge one would stall every window.
    // A string longer than the limit in UTF-16 units is longer in UTF-8 too.
    std::string head = R"JS((function () {
  if (window.__ZEFO__) return;
  var post = window.fetch.bind(window);
  var maxBody = )JS" + std::to_string(max_body) + R"JS(;
  function tooLarge(cmd) {
    return Promise.reject('the body of command ' + String(cmd) + ' is larger than the limit of ' + maxBody + ' bytes');
  })JS";
    // Without a relay the page-side bridge always calls the ipc: scheme.
    std::string relay = relay_code.empty() ? std::string("\n  var relayInvoke = null;\n") : relay_code;
    // Binary arguments are sent raw with the octet-stream type, and other values as JSON, with
    // undefined sent as {}. An answer that is not JSON passes through as text, and a non-2xx
    // status makes the promise reject with it. listen stores the handler before asking the shell
    // and removes it if the shell refuses. unlisten asks the shell only for an id it knows, which
    // keeps the counts in event_command matched.
    return head + relay + R"JS(
  var listeners = Object.create(null);
  var nextId = 1;
  function invoke(cmd, args) {
    if (relayInvoke) return relayInvoke(cmd, args);
    var init = { method: 'POST' };
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      init.body = args;
      init.headers = { 'Content-Type': 'application/octet-stream' };
    } else {
      try { init.body = JSON.stringify(args === undefined ? {} : args); }
      catch (e) { return Promise.reject(String(e)); }
    }
    if ((typeof init.body === 'string' ? init.body.length : init.body.byteLength) > maxBody) return tooLarge(cmd);
    return post('ipc://localhost/' + encodeURIComponent(String(cmd)), init).then(function (r) {
      return r.text().then(function (t) {
        var v = null;
        if (t) { try { v = JSON.parse(t); } catch (e) { v = t; } }
        if (r.ok) return v;
        throw v;
      });
    });
  }
  function listen(event, handler) {
    var id = nextId++;
    (listeners[event] = listeners[event] || Object.create(null))[id] = handler;
    return invoke('plugin:event|listen', { event: event }).then(function () { return id; }, function (e) {
      delete listeners[event][id];
      throw e;
    });
  }
  function unlisten(event, id) {
    if (!listeners[event] || !(id in listeners[event])) return Promise.resolve(null);
    delete listeners[event][id];
    return invoke('plugin:event|unlisten', { event: event });
  }
  function dispatch(event, payload) {
    var set = listeners[event];
    if (!set) return;
    Object.keys(set).forEach(function (id) {
      try { set[id]({ event: event, id: Number(id), payload: payload }); } catch (e) { console.error(e); }
    });
  }
)JS" + channel_script() + R"JS(
  Object.defineProperty(window, '__ZEFO__', {
    value: Object.freeze({ invoke: invoke, event: Object.freeze({ listen: listen, unlisten: unlisten }),
                           channel: channel, __dispatch: dispatch, __channel: deliverChannel }),
    writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

}  // namespace detail

// ---- Responder and Invoke ----

Responder::Responder(std::shared_ptr<detail::ResponderState> state) : state_(std::move(state)) {}

// Each answer method sends only if it wins the claim; later answers, and answers on an empty
// Responder, are dropped. Values are sent as compact JSON with status 200.
void Responder::resolve(nlohmann::ordered_json value) const {
    if (!state_ || !state_->claim()) return;
    detail::answer(state_->app, state_->request, 200, state_->allow_origin, detail::dump(value), &state_->command,
                   state_->arrived);
}

// The text is sent unchanged under the JSON content type, so it must already be JSON text.
void Responder::resolve_json_text(std::string text) const {
    if (!state_ || !state_->claim()) return;
    detail::answer(state_->app, state_->request, 200, state_->allow_origin, std::move(text), &state_->command,
                   state_->arrived);
}

// An error that carries a JSON value rejects with that value; otherwise its message is rejected as
// a JSON string.
void Responder::reject(const Error& error) const {
    if (error.value) reject_value(*error.value);
    else reject_value(nlohmann::ordered_json(error.message));
}

// Rejections use status 400, which the page script turns into a thrown value.
void Responder::reject_value(nlohmann::ordered_json value) const {
    if (!state_ || !state_->claim()) return;
    detail::answer(state_->app, state_->request, 400, state_->allow_origin, detail::dump(value), &state_->command,
                   state_->arrived);
}

bool Responder::answered() const {
    // A Responder with no state has nothing left to answer, so it counts as answered.
    if (!state_) return true;
    std::lock_guard lk(state_->mu);
    return state_->answered;
}

// As in the tests, "plugin:whatsapp|notify" gives ("whatsapp", "notify"). A name without a bar
// gives an empty command, and one without the exact prefix gives nothing.
std::optional<std::pair<std::string, std::string>> split_plugin_command(std::string_view text) {
    constexpr std::string_view prefix = "plugin:";
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    text.remove_prefix(prefix.size());
    auto bar = text.find('|');
    if (bar == std::string_view::npos) return std::pair<std::string, std::string>(std::string(text), std::string());
    return std::pair<std::string, std::string>(std::string(text.substr(0, bar)), std::string(text.substr(bar + 1)));
}

Invoke::Invoke(std::string full_command, nlohmann::ordered_json args, std::optional<std::string> raw_body, Window window,
               Origin origin, Responder responder)
    : Invoke(std::move(full_command), std::make_shared<const nlohmann::ordered_json>(std::move(args)),
             std::move(raw_body), std::move(window), std::move(origin), std::move(responder)) {}

// Null shared arguments become an empty object, so args() is always usable.
Invoke::Invoke(std::string full_command, SharedArgs args, std::optional<std::string> raw_body, Window window,
               Origin origin, Responder responder)
    : full_command_(std::move(full_command)),
      args_(args ? std::move(args) : std::make_shared<const nlohmann::ordered_json>(nlohmann::ordered_json::object())),
      raw_body_(raw_body ? std::make_shared<const std::string>(std::move(*raw_body)) : nullptr),
      window_(std::move(window)),
      origin_(std::move(origin)),
      responder_(std::move(responder)) {
    // A plugin call keeps both parts. A plain command leaves plugin_ empty, which dispatch_call
    // uses to choose its path.
    if (auto parts = split_plugin_command(full_command_)) {
        plugin_ = parts->first;
        command_ = parts->second;
    } else {
        command_ = full_command_;
    }
}

const std::string& Invoke::raw_body() const {
    // Without a raw body, a reference to one shared empty string is returned.
    static const std::string empty;
    return raw_body_ ? *raw_body_ : empty;
}

}  // namespace zefo::desktop

namespace zefo::desktop::testing {

// Set on the event-loop thread, waiting for it to finish, because on_ipc_request reads the flag
// there.
void enable_ipc_echo(const AppHandle& app) {
    auto state = app.shared();
    (void)detail::run_on_main_wait(state, [state] { state->ipc_echo = true; });
}

// Stored the same way; answer calls the timer on the event-loop thread after each timed answer.
void time_bridge(const AppHandle& app,
                 std::function<void(const std::string& command, std::chrono::steady_clock::duration)> timer) {
    auto state = app.shared();
    (void)detail::run_on_main_wait(state, [state, timer = std::move(timer)] { state->bridge_timer = timer; });
}

}  // namespace zefo::desktop::testing
