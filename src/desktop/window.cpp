// Windows with one web view each: building, window events, web-view signals,
// downloads and the operations of the `Window` handle.

#include <cmath>
#include <cstdio>
#include <future>

#include "desktop/internal.hpp"
#include "desktop/relay.hpp"

namespace zefo::desktop {
namespace detail {
namespace {

// Key under which both the GTK window and its web view carry a heap-held weak_ptr to the
// WindowState. The same box is passed as signal user data, so no handler keeps the state alive on
// its own.
constexpr const char* kWindowKey = "zefo-window";
constexpr const char* kDownloadKey = "zefo-download";

// Destroy-notify for the weak_ptr boxes made by build_window and schedule_reload. It runs when the
// object drops its data or when the timeout source is removed.
void free_weak(gpointer data) { delete static_cast<std::weak_ptr<WindowState>*>(data); }

// Turns signal user data back into the window state. It yields null once the WindowState has been
// released, so each handler checks the result before using it.
std::shared_ptr<WindowState> from_data(gpointer data) {
    return static_cast<std::weak_ptr<WindowState>*>(data)->lock();
}

// GTK reports sizes and positions in logical units, and multiplying by this factor gives physical
// pixels. It is clamped to at least 1, so the divisions in build_window and set_position never
// divide by zero.
int scale_of(GtkWidget* widget) { return std::max(1, gtk_widget_get_scale_factor(widget)); }

// The application-wide handler runs first and the window's own handler second, both on the same
// event object, so the own handler sees a close prevented by the global one. Nothing runs once the
// application state is gone. An exception is printed and swallowed; if the global handler throws,
// the own handler is skipped for that event.
void dispatch(const std::shared_ptr<WindowState>& ws, WindowEvent& event) {
    auto app = ws->app.lock();
    if (!app) return;
    Window window(ws);
    // Copies: a handler may replace the handlers while it runs.
    auto global = app->window_handler;
    auto own = ws->own_handler;
    try {
        if (global) global(window, event);
        if (own) own(window, event);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[desktop] window event handler failed: %s\n", e.what());
    }
}

// Returning TRUE stops GTK from destroying the window, so a handler that marks the CloseRequested
// event as close-prevented keeps it open. Returning FALSE lets destruction go on to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto ws = from_data(data);
    if (!ws) return FALSE;
    WindowEvent event(WindowEvent::Kind::CloseRequested);
    dispatch(ws, event);
    return event.close_prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto ws = from_data(data);
    // The alive flag makes the teardown run only once, even if destroy is emitted again.
    if (!ws || !ws->alive) return;
    ws->alive = false;
    if (auto app = ws->app.lock()) {
        std::lock_guard lk(app->mu);
        auto it = app->windows.find(ws->label);
        // The map entry is erased only if it still points at this state, so a newer window
        // registered under the same label is not dropped.
        if (it != app->windows.end() && it->second == ws) app->windows.erase(it);
    }
    // Handlers see Destroyed with alive already false, so Window calls that go through with_window
    // report the window as closed.
    WindowEvent event(WindowEvent::Kind::Destroyed);
    dispatch(ws, event);
    ws->resources->clear();  // while the toolkit still runs: menus and tray icons go with it
    // The pointers are cleared after the handlers have run, so later code can test them instead of
    // touching destroyed widgets.
    ws->window = nullptr;
    ws->webview = nullptr;
}

// Reports a changed inner size or outer position. Called on allocation
// (which also covers the first size, with or without a window manager) and
// on configure events (moves).
void check_geometry(const std::shared_ptr<WindowState>& ws, GtkWidget* widget) {
    // Unrealized windows are skipped, and each value is compared with the last one reported, so an
    // event fires only on a change. For example, an 800 x 600 logical window at scale 2 reports
    // Resized 1600 x 1200 once, and repeated allocations of that size stay silent.
    if (!ws || !ws->alive || !gtk_widget_get_realized(widget)) return;
    int scale = scale_of(widget);
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    PhysicalSize size{w * scale, h * scale};
    PhysicalPosition pos{x * scale, y * scale};
    // Size and position are checked separately: a change of both gives two events, Resized before
    // Moved.
    if (size.width != ws->last_size.width || size.height != ws->last_size.height) {
        ws->last_size = size;
        WindowEvent event(WindowEvent::Kind::Resized, size);
        dispatch(ws, event);
    }
    if (pos.x != ws->last_position.x || pos.y != ws->last_position.y) {
        ws->last_position = pos;
        WindowEvent event(WindowEvent::Kind::Moved, {}, pos);
        dispatch(ws, event);
    }
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
    auto ws = from_data(data);
    // A configure event means the window manager has applied a position. The position remembered
    // by set_position is therefore dropped, and outer_position reads the real one again.
    if (ws) ws->pending_position.reset();
    check_geometry(ws, widget);
    return FALSE;
}

// Size allocation also happens without configure events, so routing it here lets Resized cover the
// first size.
void on_size_allocate(GtkWidget* widget, GdkRectangle*, gpointer data) { check_geometry(from_data(data), widget); }

gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
    auto ws = from_data(data);
    if (!ws || !ws->alive) return FALSE;
    // This handler serves both focus-in and focus-out; the event's in field picks the kind.
    WindowEvent event(focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused);
    dispatch(ws, event);
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* state, gpointer data) {
    auto ws = from_data(data);
    // Only the iconified bit is kept, for is_minimized; no event is dispatched for state changes.
    if (ws) ws->minimized = (state->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

// Drives the error-page states. on_load_failed sets Due, the next Started moves Due to Loading,
// and Finished moves Loading to None. Any other Started begins a fresh navigation and clears
// load_failed.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent load, gpointer data) {
    auto ws = from_data(data);
    if (!ws || !ws->alive) return;
    using ErrorPage = WindowState::ErrorPage;
    if (load == WEBKIT_LOAD_STARTED) {
        if (ws->error_page == ErrorPage::Due) {
            ws->error_page = ErrorPage::Loading;
        } else {
            ws->load_failed = false;
            ws->error_page = ErrorPage::None;
        }
    }
    if (load == WEBKIT_LOAD_FINISHED && ws->error_page == ErrorPage::Loading) ws->error_page = ErrorPage::None;
    if (load == WEBKIT_LOAD_COMMITTED) {
        // A new document has no listeners yet and owns nothing of the old one.
        ws->listened.clear();
        ws->resources->clear();
    }
    // Only Started and Finished reach on_page_load; Redirected and Committed are not reported.
    if (load != WEBKIT_LOAD_STARTED && load != WEBKIT_LOAD_FINISHED) return;
    if (!ws->config.on_page_load) return;
    const char* uri = webkit_web_view_get_uri(view);
    // A null URI is passed to the handler as an empty string.
    PageLoad payload{load == WEBKIT_LOAD_STARTED ? PageLoadEvent::Started : PageLoadEvent::Finished, uri ? uri : ""};
    ws->config.on_page_load(Window(ws), payload);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto ws = from_data(data);
    // A cancelled load, a download taking over the navigation and a plugin
    // handling it are not failures, and the engine shows no page for them.
    if (!ws || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD))
        return FALSE;
    // Due marks the next Started as the load of the engine's error page rather than a new
    // navigation; see on_load_changed.
    ws->load_failed = true;
    ws->error_page = WindowState::ErrorPage::Due;
    return FALSE;  // the engine shows its error page
}

void on_title(GObject* object, GParamSpec*, gpointer data) {
    auto ws = from_data(data);
    // A null title is reported as an empty string.
    if (!ws || !ws->alive || !ws->config.on_title_changed) return;
    const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(object));
    ws->config.on_title_changed(Window(ws), title ? title : "");
}

// Any missing piece (no action, no request or no URI) gives an empty string rather than an error.
std::string action_uri(WebKitNavigationAction* action) {
    if (!action) return {};
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    return uri ? uri : "";
}

// This only reports the request; whether anything opens is up to the app's handler.
void report_new_window(const std::shared_ptr<WindowState>& ws, const std::string& uri) {
    if (ws && ws->alive && ws->config.on_new_window) ws->config.on_new_window(Window(ws), uri);
}

// Only new-window decisions are taken over: they are ignored here and their URI goes to
// on_new_window. Returning FALSE for every other decision type leaves it to the engine.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    std::string uri = action_uri(webkit_navigation_policy_decision_get_navigation_action(nav));
    webkit_policy_decision_ignore(decision);
    report_new_window(from_data(data), uri);
    return TRUE;
}

// Requests for a new web view arrive here as well; returning null tells the engine that none is
// created.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    report_new_window(from_data(data), action_uri(action));
    return nullptr;  // never a new window
}

// Loads the crashed page again by its address: the page it showed, or, when
// it had shown nothing yet (the process died during its first load), the
// window's own content. A reload would repeat whatever the view holds then,
// which after an early crash is nothing or "about:blank".
gboolean reload_after_crash(gpointer data) {
    // The weak_ptr box belongs to the timeout source and is freed by free_weak when the source
    // goes. A window closed during the pause is therefore skipped.
    auto ws = static_cast<std::weak_ptr<WindowState>*>(data)->lock();
    if (!ws || !ws->alive || !ws->webview) return G_SOURCE_REMOVE;
    const char* shown = webkit_web_view_get_uri(ws->webview);
    // If the process crashed during the first load, the view shows "" or "about:blank". In that
    // case content_uri, the address set by build_window or navigate, is loaded instead.
    const std::string uri =
        shown && *shown && std::string_view(shown) != "about:blank" ? std::string(shown) : ws->content_uri;
    webkit_web_view_load_uri(ws->webview, uri.c_str());
    return G_SOURCE_REMOVE;
}

// Schedules the reload of a crashed page by the window's policy.
void schedule_reload(const std::shared_ptr<WindowState>& ws) {
    // The backoff is created from the window's policy at the first crash and kept on the window,
    // so later crashes share its history.
    if (!ws->reload_backoff) ws->reload_backoff.emplace(*ws->config.reload_after_crash);
    // on_exit records this exit time and returns the pause before reloading, or nothing. When it
    // returns nothing, the page is left unloaded.
    const auto pause = ws->reload_backoff->on_exit(ReloadBackoff::Clock::now());
    if (!pause) {
        std::fprintf(stderr, "[desktop] the page of window `%s` keeps crashing; it is not reloaded again\n",
                     ws->label.c_str());
        return;
    }
    std::fprintf(stderr, "[desktop] the page process of window `%s` ended; reloading in %lld ms\n",
                 ws->label.c_str(), static_cast<long long>(pause->count()));
    // The pause is in milliseconds. The timeout owns its own weak_ptr box, so waiting does not
    // keep the window alive.
    g_timeout_add_full(G_PRIORITY_DEFAULT, guint(pause->count()), reload_after_crash,
                       new std::weak_ptr<WindowState>(ws), free_weak);
}

void on_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto ws = from_data(data);
    if (!ws || !ws->alive) return;
    // Every reason other than the two checked below maps to Crashed.
    ProcessTermination kind = ProcessTermination::Crashed;
    if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) kind = ProcessTermination::ExceededMemoryLimit;
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) kind = ProcessTermination::TerminatedByApi;
    // A termination through the API never triggers a reload. The reload is scheduled before the
    // app's handler runs.
    if (ws->config.reload_after_crash && kind != ProcessTermination::TerminatedByApi) schedule_reload(ws);
    if (ws->config.on_process_terminated) ws->config.on_process_terminated(Window(ws), kind);
}

// ---- downloads ----

struct DownloadData {
    // Held weakly, so a download still running does not keep a closed window's state alive.
    std::weak_ptr<WindowState> window;
    std::string url;
    // Set by the failed signal; on_download_finished reads it to report success.
    bool failed = false;
};

void free_download(gpointer data) { delete static_cast<DownloadData*>(data); }

// Returns null for downloads that on_download_started did not tag (no web view or no known
// window).
DownloadData* download_data(WebKitDownload* download) {
    return static_cast<DownloadData*>(g_object_get_data(G_OBJECT(download), kDownloadKey));
}

// Converts a file URI to a local path; a null or non-file URI gives nothing.
std::optional<std::filesystem::path> path_of_uri(const char* uri) {
    if (!uri) return std::nullopt;
    gchar* file = g_filename_from_uri(uri, nullptr, nullptr);
    if (!file) return std::nullopt;
    std::filesystem::path path(file);
    g_free(file);
    return path;
}

// Proposes the user's download folder (or the home folder) plus the suggested name. filename()
// strips any directories, so "../x/report.pdf" becomes "report.pdf". The handler may change
// destination and allow_overwrite; refusing cancels the download. TRUE tells the engine the
// destination was decided here.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
    auto* dd = download_data(download);
    auto ws = dd ? dd->window.lock() : nullptr;
    // Without a live window or a handler, FALSE lets the engine choose the destination itself.
    if (!ws || !ws->config.on_download_requested) return FALSE;  // the engine's own choice
    const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::filesystem::path folder = downloads ? downloads : g_get_home_dir();
    DownloadRequested request{dd->url, folder / std::filesystem::path(suggested ? suggested : "").filename()};
    bool allow = ws->config.on_download_requested(Window(ws), request);
    if (!allow) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_allow_overwrite(download, request.allow_overwrite);
    // The engine takes the destination as a URI. A path that cannot be converted, such as a
    // relative one, cancels the download instead.
    gchar* uri = g_filename_to_uri(request.destination.c_str(), nullptr, nullptr);
    if (!uri) {
        webkit_download_cancel(download);
        return TRUE;
    }
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
    if (auto* dd = download_data(download)) dd->failed = true;
}

void on_download_finished(WebKitDownload* download, gpointer) {
    auto* dd = download_data(download);
    auto ws = dd ? dd->window.lock() : nullptr;
    if (!ws || !ws->config.on_download_finished) return;
    // The destination is read back from the download, so a path the engine chose is reported too;
    // a non-file destination gives no path.
    DownloadFinished done{dd->url, path_of_uri(webkit_download_get_destination(download)), !dd->failed};
    ws->config.on_download_finished(Window(ws), done);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* view = webkit_download_get_web_view(download);
    auto ws = view ? window_of(view) : nullptr;
    if (!ws) return;
    // The per-download data is attached to the download object and freed with it. The signals get
    // no user data and find it through download_data.
    auto* dd = new DownloadData{ws, {}, false};
    if (WebKitURIRequest* request = webkit_download_get_request(download))
        if (const char* uri = webkit_uri_request_get_uri(request)) dd->url = uri;
    g_object_set_data_full(G_OBJECT(download), kDownloadKey, dd, free_download);
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), nullptr);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), nullptr);
}

// App pages become the app origin plus the path with its leading slashes removed. Both
// "/index.html" and "index.html" give "<origin>/index.html", and "//x" gives no doubled slash.
// External URLs pass through unchanged.
std::string content_uri(const AppState& app, const WebContent& content) {
    if (auto* page = std::get_if<AppPage>(&content)) {
        std::string_view path = page->path;
        while (!path.empty() && path.front() == '/') path.remove_prefix(1);
        return app_origin(app.config) + "/" + std::string(path);
    }
    return std::get<ExternalUrl>(content).url;
}

// fn runs through call_main, and the closed check runs inside that same call, so it sees the state
// on_destroy leaves. A released application gives its own error first.
template <class R, class F>
Expected<R> with_window(const std::shared_ptr<WindowState>& ws, F&& fn) {
    auto app = ws->app.lock();
    if (!app) return fail("the application is gone");
    return call_main<R>(app, [&]() -> Expected<R> {
        if (!ws->alive || !ws->window) return fail("window `" + ws->label + "` is closed");
        return fn(*ws);
    });
}

// with_window for a step that cannot fail once the window is there.
template <class F>
Expected<void> on_window(const std::shared_ptr<WindowState>& ws, F&& fn) {
    return with_window<void>(ws, [&](WindowState& w) -> Expected<void> {
        fn(w);
        return {};
    });
}

}  // namespace

// Maps a web view back to its window for on_download_started; a view without the key gives null.
std::shared_ptr<WindowState> window_of(WebKitWebView* view) {
    gpointer data = g_object_get_data(G_OBJECT(view), kWindowKey);
    return data ? from_data(data) : nullptr;
}

// Downloads are announced by the web context rather than by a view; on_download_started then
// matches each one to its window.
void connect_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

Expected<Window> build_window(const std::shared_ptr<AppState>& app, WindowConfig config) {
    // The label keys app->windows. A label held by a live window is refused, while one left by a
    // destroyed window may be reused.
    if (config.label.empty()) return fail("a window needs a label");
    {
        std::lock_guard lk(app->mu);
        auto it = app->windows.find(config.label);
        if (it != app->windows.end() && it->second->alive)
            return fail("a window labelled `" + config.label + "` already exists");
    }
    auto ws = std::make_shared<WindowState>();
    ws->app = app;
    ws->label = config.label;
    ws->own_handler = config.on_event;

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* gw = GTK_WINDOW(win);
    gtk_window_set_title(gw, config.title.c_str());
    // Configured sizes are logical and rounded to whole pixels, so 799.6 becomes 800.
    if (config.inner_size)
        gtk_window_set_default_size(gw, int(std::lround(config.inner_size->width)),
                                    int(std::lround(config.inner_size->height)));
    if (config.min_inner_size) {
        GdkGeometry geometry{};
        geometry.min_width = int(std::lround(config.min_inner_size->width));
        geometry.min_height = int(std::lround(config.min_inner_size->height));
        gtk_window_set_geometry_hints(gw, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(gw, config.resizable);
    gtk_window_set_decorated(gw, config.decorations);
    gtk_window_set_keep_above(gw, config.always_on_top);
    // The one skip_taskbar setting hides the window from both the taskbar and the pager.
    gtk_window_set_skip_taskbar_hint(gw, config.skip_taskbar);
    gtk_window_set_skip_pager_hint(gw, config.skip_taskbar);
    gtk_window_set_focus_on_map(gw, config.focused);
    if (config.position) {
        int scale = scale_of(win);
        // The configured position is physical and is divided by the scale, so x 1000 at scale 2
        // moves to 500.
        gtk_window_move(gw, config.position->x / scale, config.position->y / scale);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The relay client code is built only when relay_page_calls is set; otherwise the bridge gets
    // an empty string.
    const std::string relay_code =
        config.relay_page_calls ? relay_client_code(app->config.protocol_scheme) : std::string();
    // The bridge is added first and goes into every frame at document start. Init scripts follow
    // in config order, in the top frame only.
    WebKitUserScript* bridge = webkit_user_script_new(bridge_script(relay_code, app->config.max_command_body).c_str(),
                                                      WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge);
    webkit_user_script_unref(bridge);
    if (config.relay_page_calls) add_relay_script(ucm);
    for (auto& source : config.init_scripts) {
        WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, script);
        webkit_user_script_unref(script);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                              "user-content-manager", ucm, nullptr));
    // The view holds its own reference to the manager through the property, so the local reference
    // can be dropped.
    g_object_unref(ucm);
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
    // The web view asks for 200 x 200 at least; a window built smaller
    // (a small always-on-top panel) would be stretched to that.
    gtk_widget_set_size_request(GTK_WIDGET(view), 1, 1);
    // The web view keeps its own drop target in every case: the page handles
    // drags itself (file_drop only decides whether the shell raises drop
    // events of its own, and it raises none).

    ws->window = win;
    ws->webview = view;
    // The window and the view each own a separate box, freed with the object. The boxes' addresses
    // then serve as the user data for that object's signals.
    g_object_set_data_full(G_OBJECT(win), kWindowKey, new std::weak_ptr<WindowState>(ws), free_weak);
    g_object_set_data_full(G_OBJECT(view), kWindowKey, new std::weak_ptr<WindowState>(ws), free_weak);
    gpointer key = g_object_get_data(G_OBJECT(win), kWindowKey);
    gpointer view_key = g_object_get_data(G_OBJECT(view), kWindowKey);
    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), key);
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), key);
    g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), key);
    g_signal_connect(win, "size-allocate", G_CALLBACK(on_size_allocate), key);
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), key);
    g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), key);
    g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), key);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), view_key);
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), view_key);
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), view_key);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), view_key);
    g_signal_connect(view, "create", G_CALLBACK(on_create), view_key);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_terminated), view_key);

    std::string uri = content_uri(*app, config.content);
    // Kept so that a crash reload can fall back to it.
    ws->content_uri = uri;
    ws->config = std::move(config);
    // The window is marked alive and registered before the first load, so load signals and Window
    // calls already see an open window.
    ws->alive = true;
    {
        std::lock_guard lk(app->mu);
        app->windows[ws->label] = ws;
    }
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show(GTK_WIDGET(view));
    if (ws->config.visible) {
        gtk_widget_show(win);
        if (ws->config.focused) gtk_widget_grab_focus(GTK_WIDGET(view));
    } else {
        // Without this, a hidden window has no GdkWindow for current_monitor to look up.
        gtk_widget_realize(win);  // so the monitor of a hidden window can be named
    }
    return Window(ws);
}

}  // namespace detail

using detail::on_window;
using detail::with_window;
using detail::WindowState;

Window::Window(std::shared_ptr<detail::WindowState> state) : state_(std::move(state)) {}

const std::string& Window::label() const { return state_->label; }
// Reads the flag directly, without going through the event-loop thread.
bool Window::exists() const { return state_->alive; }

Expected<void> Window::show() const {
    return on_window(state_, [](WindowState& w) {
        gtk_widget_show(w.window);
    });
}

Expected<void> Window::hide() const {
    return on_window(state_, [](WindowState& w) {
        gtk_widget_hide(w.window);
    });
}

Expected<void> Window::minimize() const {
    return on_window(state_, [](WindowState& w) {
        gtk_window_iconify(GTK_WINDOW(w.window));
    });
}

Expected<void> Window::unminimize() const {
    return on_window(state_, [](WindowState& w) {
        gtk_window_deiconify(GTK_WINDOW(w.window));
    });
}

Expected<void> Window::set_focus() const {
    return on_window(state_, [](WindowState& w) {
        gtk_window_present(GTK_WINDOW(w.window));
        gtk_widget_grab_focus(GTK_WIDGET(w.webview));
    });
}

Expected<bool> Window::is_visible() const {
    return with_window<bool>(state_, [](WindowState& w) -> Expected<bool> { return bool(gtk_widget_get_visible(w.window)); });
}

Expected<bool> Window::is_minimized() const {
    // Returns the flag kept by on_window_state rather than asking the toolkit.
    return with_window<bool>(state_, [](WindowState& w) -> Expected<bool> { return w.minimized; });
}

Expected<void> Window::set_title(const std::string& title) const {
    return on_window(state_, [&](WindowState& w) {
        gtk_window_set_title(GTK_WINDOW(w.window), title.c_str());
    });
}

Expected<std::string> Window::title() const {
    return with_window<std::string>(state_, [](WindowState& w) -> Expected<std::string> {
        const char* t = gtk_window_get_title(GTK_WINDOW(w.window));
        return std::string(t ? t : "");
    });
}

Expected<void> Window::set_position(PhysicalPosition position) const {
    return on_window(state_, [&](WindowState& w) {
        int scale = detail::scale_of(w.window);
        gtk_window_move(GTK_WINDOW(w.window), position.x / scale, position.y / scale);
        // A mapped window is moved later by the window manager. The requested position is
        // remembered, so outer_position returns it until the next configure event.
        if (gtk_widget_get_mapped(w.window)) w.pending_position = position;
    });
}

Expected<PhysicalPosition> Window::outer_position() const {
    return with_window<PhysicalPosition>(state_, [](WindowState& w) -> Expected<PhysicalPosition> {
        // For example, after set_position({1000, 400}) on a mapped window, this returns {1000,
        // 400} until on_configure clears it.
        if (w.pending_position) return *w.pending_position;
        int scale = detail::scale_of(w.window), x = 0, y = 0;
        gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
        return PhysicalPosition{x * scale, y * scale};
    });
}

Expected<PhysicalSize> Window::inner_size() const {
    return with_window<PhysicalSize>(state_, [](WindowState& w) -> Expected<PhysicalSize> {
        int scale = detail::scale_of(w.window), width = 0, height = 0;
        gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
        return PhysicalSize{width * scale, height * scale};
    });
}

Expected<void> Window::set_inner_size(LogicalSize size) const {
    return on_window(state_, [&](WindowState& w) {
        GtkWindow* window = GTK_WINDOW(w.window);
        const int width = int(std::lround(size.width)), height = int(std::lround(size.height));
        // The toolkit never makes a window the user cannot resize smaller than
        // its default size (the inner size it was built with): that size moves
        // too, or a shrink would be refused for good.
        if (!gtk_window_get_resizable(window)) gtk_window_set_default_size(window, width, height);
        gtk_window_resize(window, width, height);
    });
}

Expected<std::optional<Monitor>> Window::current_monitor() const {
    return with_window<std::optional<Monitor>>(state_, [](WindowState& w) -> Expected<std::optional<Monitor>> {
        // Realizing here gives a window that was never shown a GdkWindow to find its monitor with.
        if (!gtk_widget_get_realized(w.window)) gtk_widget_realize(w.window);
        GdkWindow* gdk = gtk_widget_get_window(w.window);
        GdkDisplay* display = gdk ? gdk_window_get_display(gdk) : gdk_display_get_default();
        GdkMonitor* monitor = (gdk && display) ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
        if (!monitor) return std::optional<Monitor>{};
        // Monitor geometry is logical; each rectangle is multiplied by the monitor's scale to get
        // physical pixels.
        int scale = std::max(1, gdk_monitor_get_scale_factor(monitor));
        GdkRectangle area, work;
        gdk_monitor_get_geometry(monitor, &area);
        gdk_monitor_get_workarea(monitor, &work);
        Monitor m;
        const char* model = gdk_monitor_get_model(monitor);
        m.name = model ? model : "";
        m.area = {area.x * scale, area.y * scale, area.width * scale, area.height * scale};
        m.work_area = {work.x * scale, work.y * scale, work.width * scale, work.height * scale};
        m.scale_factor = scale;
        int xft_dpi = -1;  // 1024 x dots per inch, -1 when unset
        g_object_get(gtk_settings_get_for_screen(gdk_display_get_default_screen(display)), "gtk-xft-dpi", &xft_dpi,
                     nullptr);
        // gtk-xft-dpi is 1024 times the DPI, so 98304 gives 96, which times scale 2 is 192. An
        // unset or non-positive value falls back to 96.
        m.dpi = (xft_dpi > 0 ? xft_dpi / 1024.0 : 96.0) * scale;
        return std::optional<Monitor>(m);
    });
}

Expected<void> Window::close() const {
    return on_window(state_, [](WindowState& w) {
        // Destroying bypasses delete-event, so no CloseRequested is raised; on_destroy runs and
        // clears alive.
        gtk_widget_destroy(w.window);
    });
}

// Does nothing once the application is gone. The swap happens on the event-loop thread, where
// dispatch reads the handler, so the two do not overlap.
void Window::on_event(WindowEventHandler handler) const {
    auto app = state_->app.lock();
    if (!app) return;
    auto ws = state_;
    (void)detail::run_on_main_wait(app, [&] { ws->own_handler = std::move(handler); });
}

// No callback is given, so the result and any script error are dropped.
Expected<void> Window::eval(const std::string& script) const {
    return on_window(state_, [&](WindowState& w) {
        webkit_web_view_evaluate_javascript(w.webview, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

namespace {

struct EvalWait {
    std::promise<Expected<std::string>> promise;
};

// Takes back ownership of the box passed as user data, which keeps the EvalWait alive even if the
// caller has stopped waiting. Undefined, or a value that gives no JSON, becomes "null".
void eval_done(GObject* object, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<EvalWait>> wait(static_cast<std::shared_ptr<EvalWait>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
    if (!value) {
        (*wait)->promise.set_value(fail(error ? error->message : "the script failed"));
        if (error) g_error_free(error);
        return;
    }
    std::string text = "null";
    if (!jsc_value_is_undefined(value)) {
        if (gchar* json = jsc_value_to_json(value, 0)) {
            text = json;
            g_free(json);
        }
    }
    g_object_unref(value);
    (*wait)->promise.set_value(std::move(text));
}

}  // namespace

Expected<std::string> Window::eval_with_result(const std::string& script) const {
    auto app = state_->app.lock();
    if (!app) return fail("the application is gone");
    // Waiting here would block the loop that must run eval_done, so the call is refused.
    if (detail::on_main_thread(*app)) return fail("eval_with_result cannot wait on the event-loop thread");
    auto wait = std::make_shared<EvalWait>();
    auto future = wait->promise.get_future();
    ZEFO_TRY(on_window(state_, [&](WindowState& w) {
        webkit_web_view_evaluate_javascript(w.webview, script.c_str(), gssize(script.size()), nullptr, nullptr,
                                            nullptr, eval_done, new std::shared_ptr<EvalWait>(wait));
    }));
    // After the timeout, eval_done may still run; it sets a promise that nobody reads.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return fail("the script did not finish within 10 s");
    // Holds either the JSON text or the engine's error message.
    return future.get();
}

Expected<void> Window::reload() const {
    return on_window(state_, [](WindowState& w) {
        webkit_web_view_reload(w.webview);
    });
}

Expected<bool> Window::load_failed() const {
    return with_window<bool>(state_, [](WindowState& w) -> Expected<bool> {
        // True only after a failed load whose error page has finished loading, and until the next
        // real navigation starts; see on_load_changed.
        return w.load_failed && w.error_page == WindowState::ErrorPage::None;
    });
}

Expected<std::string> Window::url() const {
    return with_window<std::string>(state_, [](WindowState& w) -> Expected<std::string> {
        const char* uri = webkit_web_view_get_uri(w.webview);
        return std::string(uri ? uri : "");
    });
}

Expected<void> Window::navigate(const WebContent& content) const {
    return with_window<void>(state_, [&](WindowState& w) -> Expected<void> {
        auto app = w.app.lock();
        if (!app) return fail("the application is gone");
        // The new address also becomes the fallback for reload_after_crash.
        w.content_uri = detail::content_uri(*app, content);
        webkit_web_view_load_uri(w.webview, w.content_uri.c_str());
        return {};
    });
}

Expected<void> Window::set_webview_visible(bool visible) const {
    return on_window(state_, [&](WindowState& w) {
        // Only the web view is hidden or shown; the window keeps its own visibility.
        gtk_widget_set_visible(GTK_WIDGET(w.webview), visible);
    });
}

Expected<bool> Window::is_webview_visible() const {
    return with_window<bool>(state_, [](WindowState& w) -> Expected<bool> {
        return bool(gtk_widget_get_visible(GTK_WIDGET(w.webview)));
    });
}

}  // namespace zefo::desktop
