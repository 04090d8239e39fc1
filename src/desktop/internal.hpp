#pragma once
// Private state of the GTK implementation. Not part of the public interface:
// only this directory's sources include it.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include "desktop/app.hpp"
#include "desktop/call_line.hpp"
#include "desktop/reload_backoff.hpp"
#include "desktop/resource_table.hpp"

namespace zefo::desktop::detail {

// GLib hands a source from the thread that attaches it to the thread that
// dispatches it under its own futex-based locks, which the thread sanitizer
// cannot see. Work handed over that way is marked on both sides (release
// before the attach, acquire when it runs) so the sanitizer orders them as
// GLib does. Nothing outside thread-sanitizer builds.
inline void handoff_release(void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_release(object);
#else
    (void)object;
#endif
}
inline void handoff_acquire(void* object) {
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(object);
#else
    (void)object;
#endif
}

struct AppState;

struct WindowState {
    std::weak_ptr<AppState> app;
    std::string label;
    WindowConfig config;  // handlers and the settings it was built with
    std::atomic<bool> alive{false};

    // Event-loop thread only.
    GtkWidget* window = nullptr;
    WebKitWebView* webview = nullptr;
    WindowEventHandler own_handler;
    bool minimized = false;
    bool load_failed = false;  // the last load failed
    // After a failed load the engine loads its own error page. A navigation
    // asked before that page has finished would be cancelled by it, so the
    // failure is told only once the error page is in.
    enum class ErrorPage { None, Due, Loading } error_page = ErrorPage::None;
    PhysicalSize last_size{-1, -1};
    PhysicalPosition last_position{INT32_MIN, INT32_MIN};
    // A move asked of a shown window that has not been confirmed yet: the
    // toolkit applies it at its next layout, so until the window system
    // reports a new configuration this is where the window is.
    std::optional<PhysicalPosition> pending_position;
    std::map<std::string, int> listened;  // page event listeners by event name
    CallLine calls;  // the page's command calls, dispatched in the order they arrived
    std::optional<ReloadBackoff> reload_backoff;  // with config.reload_after_crash
    // The address the window was last sent to (its content, or a later
    // navigate): what a crashed page comes back to when it has shown nothing
    // else yet.
    std::string content_uri;
    // What the page made (resources.hpp); emptied for each new page and when
    // the window is destroyed.
    std::shared_ptr<ResourceTable> resources = std::make_shared<ResourceTable>();
};

struct TrayState;

struct MenuItemState {
    std::weak_ptr<AppState> app;
    std::weak_ptr<TrayState> tray;
    std::string id;  // empty for separators
    bool check = false;
    // Event-loop thread only.
    GtkWidget* widget = nullptr;
    bool suppress_activate = false;  // set while the code changes the check mark
};

struct TrayState {
    std::weak_ptr<AppState> app;
    std::string id;
    std::string name;  // the indicator's id and the icon's description
    TrayMenuHandler on_menu;
    std::mutex mu;  // guards items (read from any thread)
    std::vector<std::shared_ptr<MenuItemState>> items;
    // Event-loop thread only.
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::string icon_dir;
    int icon_serial = 0;
};

struct AppState {
    AppConfig config;
    std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
    std::vector<Plugin> plugins;
    WindowEventHandler window_handler;
    SetupHook setup;
    CommandHandler command_handler;
    CommandNames command_names;
    RunEventHandler run_handler;
    SecondInstanceHandler second_instance;
    ProtocolHandler protocol;
    AccessCheck access_check;
    std::vector<WindowConfig> initial_windows;
    std::optional<Image> default_icon;
    // The default icon as a file, written for notifications where the icon
    // theme lacks the app's icon; removed at exit (event-loop thread).
    std::filesystem::path icon_file;

    std::atomic<bool> loop_started{false};
    std::atomic<bool> loop_ended{false};
    std::thread::id main_thread;

    std::mutex mu;  // guards windows and trays
    std::map<std::string, std::shared_ptr<WindowState>, std::less<>> windows;
    std::map<std::string, std::shared_ptr<TrayState>, std::less<>> trays;

    // Main-thread jobs that callers wait for.
    std::mutex jobs_mu;
    std::condition_variable jobs_cv;

    // Event-loop thread only.
    GMainLoop* loop = nullptr;
    bool schemes_registered = false;
    bool ipc_echo = false;  // benchmark baseline, see testing.hpp
    // Benchmark probe (testing.hpp): hears each command's time in the shell.
    std::function<void(const std::string&, std::chrono::steady_clock::duration)> bridge_timer;
    std::optional<int> exit_code;
    bool exiting = false;
    bool restart = false;
    std::vector<std::string> argv;
    void* single_instance = nullptr;  // SingleInstance*
};

Expected<void> run_on_main_wait(const std::shared_ptr<AppState>& app, std::function<void()> fn);
void run_on_main(const std::shared_ptr<AppState>& app, std::function<void()> fn);
bool on_main_thread(const AppState& app);

// Runs `fn` on the event-loop thread and returns its value; on that thread
// at once. Fails when the loop has ended.
template <class R, class F>
Expected<R> call_main(const std::shared_ptr<AppState>& app, F&& fn) {
    if (!app) return fail("the application is gone");
    if (on_main_thread(*app)) return fn();
    std::optional<Expected<R>> out;
    ZEFO_TRY(run_on_main_wait(app, [&] { out.emplace(fn()); }));
    return std::move(*out);
}

// Window building and bridge internals (event-loop thread).
Expected<Window> build_window(const std::shared_ptr<AppState>& app, WindowConfig config);
void register_schemes(const std::shared_ptr<AppState>& app);
// The page-side bridge; `relay_code` (see relay.hpp) routes its calls
// through the isolated-world relay; a body over `max_body` is refused in
// the page.
std::string bridge_script(const std::string& relay_code, std::size_t max_body);
void deliver_event(const std::shared_ptr<AppState>& app, const std::string& label_or_empty,
                   std::string_view event, const nlohmann::json& payload);
void destroy_trays(AppState& app);
Expected<TrayIcon> create_tray(const std::shared_ptr<AppState>& app, TrayConfig config);
std::shared_ptr<WindowState> window_of(WebKitWebView* view);
void connect_downloads(WebKitWebContext* context);

// Single instance. Returns true when this process is the first; false when
// the arguments went to the running copy (the caller then exits with 0).
bool single_instance_start(const std::shared_ptr<AppState>& app, int argc, char** argv);
void single_instance_stop(AppState& app);

std::string app_origin(const AppConfig& config);

// The app's identity on the desktop. `select_display_backend` runs before the
// toolkit starts; `apply_identity` right after (event-loop thread) and
// `drop_identity` when the loop has ended.
void select_display_backend();
void apply_identity(AppState& app);
void drop_identity(AppState& app);
// Whether the icon theme has `name` (event-loop thread).
bool theme_has_icon(const std::string& name);
// Notifications name the app by its desktop entry and icon from then on.
void set_notification_identity(std::string desktop_entry, std::string app_icon);
// {desktop entry, app icon}; empty before `apply_identity`.
std::pair<std::string, std::string> notification_identity();

// The body of a command request, read with at most `limit` bytes: a small
// one at once on the event-loop thread, a large one (and its parse) on a
// worker. `done` runs on the event-loop thread, exactly once, whatever the
// outcome. status 0 = read; else the HTTP status and one-line error to
// answer with (413 over the limit, 400 for unreadable bytes and for
// arguments that are not JSON or too deep).
struct CommandBody {
    int status = 0;
    std::string error;
    // Parsed off the loop when large, and then also released off it: a tree
    // of millions of values takes seconds to free.
    Invoke::SharedArgs args;
    std::optional<std::string> raw;
};
void read_command_body(const std::shared_ptr<AppState>& app, WebKitURISchemeRequest* request, bool raw,
                       const std::string& command, std::size_t limit, std::function<void(CommandBody)> done);

}  // namespace zefo::desktop::detail
