#pragma once
// The application: managed state, plugins, handlers, windows, the app
// protocol, the command bridge, events, tray and single instance.
//
// Thread model: the event loop runs on the thread that calls `App::run`
// (the main thread). `AppHandle` is cheap to copy and usable from any thread;
// window and tray operations called off the event-loop thread are carried out
// on it while the caller waits. Handlers run on the event-loop thread.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/invoke.hpp"
#include "base/expected.hpp"
#include "desktop/tray.hpp"
#include "desktop/window.hpp"

namespace zefo::desktop {

// A request for the app's own origin (scheme `AppConfig::protocol_scheme`,
// host "localhost"; other hosts of the scheme are answered 404 without
// asking the handler).
struct ProtocolRequest {
    std::string method;
    std::string uri;   // the full address
    std::string path;  // the address's path, percent-decoded, starting with "/"
};
// The headers are applied as given, with one addition: a
// Content-Security-Policy gets the command bridge's origin (ipc://localhost)
// added to its connect-src (or to a connect-src derived from default-src),
// so the page can reach the bridge under its own policy. Give text types a
// charset: without one the engine does not read them as UTF-8.
struct ProtocolResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
// Runs on the event-loop thread for every request of the app protocol.
using ProtocolHandler = std::function<ProtocolResponse(const ProtocolRequest&)>;

class AppHandle;

struct RunEvent {
    enum class Kind {
        ExitRequested,  // the application was asked to exit (`code` set when given)
        Exit,           // the event loop is ending
    };
    Kind kind;
    std::optional<int> code;
};

struct Plugin {
    std::string name;  // commands reach it as "plugin:NAME|CMD"
    // Returns whether it took the call; a call it does not take is rejected.
    std::function<bool(const Invoke&)> invoke;
    // Runs once on the event-loop thread before the setup hook; an error is fatal.
    std::function<Expected<void>(const AppHandle&)> setup;
};

using CommandHandler = std::function<bool(const Invoke&)>;
// Whether the command handler has a command of this name (no plugin prefix).
using CommandNames = std::function<bool(std::string_view)>;
// A plugin command's body: reads the call and answers it by what it returns
// (ZEFO_TRY passes a failed step's error up as the answer).
using PluginCommand = std::function<Answer(const Invoke&)>;
// A plugin's commands by name (the CMD of "plugin:NAME|CMD").
using PluginCommands = std::map<std::string, PluginCommand, std::less<>>;
// The rest of a command that answers later (a portal's reply, a dialog
// closing, a task on the runtime): handed the call's responder, it answers
// once, from any thread.
using Later = std::function<void(Responder)>;
// The body of such a command: it reads the call at once and gives the rest,
// or the error that answers the call now (ZEFO_TRY passes a failed step's
// error up).
using LaterCommand = std::function<Expected<Later>(const Invoke&)>;
using LaterCommands = std::map<std::string, LaterCommand, std::less<>>;
// The handler of a plugin made of `commands` and `later` ones: a call whose
// command is in `commands` is answered with what its body returns, one in
// `later` by the rest its body gives (or at once with its error); any other
// is left (false), and the framework rejects it as a command the plugin does
// not have.
CommandHandler answer_commands(PluginCommands commands, LaterCommands later = {});
// The plugin `name` made of those commands (no setup step).
Plugin command_plugin(std::string name, PluginCommands commands, LaterCommands later = {});
using SetupHook = std::function<Expected<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;
using SecondInstanceHandler =
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

// The build's cap of a command request body, in bytes.
std::size_t default_max_command_body();

struct AppConfig {
    // Reverse-DNS application id: the D-Bus name of the single instance and
    // the name of its lock file and socket.
    std::string id = "com.zefo.desktop";
    // The scheme of the app's own origin: pages load from "<scheme>://localhost/".
    std::string protocol_scheme = "zefo";
    // The largest command request body the bridge reads; a larger one is
    // answered with status 413 and a one-line error.
    std::size_t max_command_body = default_max_command_body();
    // The name the desktop shows for the app: the application name of its notifications.
    std::string name = "Zefo";
    // The icon the desktop knows the app by, a name of the icon theme (an
    // installed copy puts it there). Where the theme lacks it, windows and
    // notifications use the image given to `App::default_icon` instead.
    std::string icon_name = "com.zefo.desktop";
};

namespace detail {
struct AppState;
}

class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<detail::AppState> state);

    std::optional<Window> window(std::string_view label) const;
    // The window labelled `label`, or the refusal "window `LABEL` not found"
    // (the label quoted as base/text.hpp's `quoted_name` does).
    Expected<Window> find_window(std::string_view label) const;
    std::vector<Window> windows() const;
    Expected<Window> create_window(WindowConfig config) const;

    // Managed state registered with App::manage; nullptr when not registered.
    template <class T>
    T* state() const {
        return static_cast<T*>(find_state(std::type_index(typeid(T))));
    }

    // Events: delivered to the page listeners of every window, or of one.
    void emit(std::string_view event, const nlohmann::json& payload) const;
    Expected<void> emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const;

    Expected<TrayIcon> create_tray(TrayConfig config) const;
    std::optional<TrayIcon> tray(std::string_view id) const;

    // Ends the event loop with this exit code (an exit request first).
    void exit(int code) const;
    // Ends the event loop, then starts the program again with its arguments.
    void restart() const;

    bool on_main_thread() const;
    // Queues `fn` to run on the event-loop thread.
    void run_on_main(std::function<void()> fn) const;
    // Runs `fn` on the event-loop thread and waits for it (runs it at once
    // when called there). Fails when the event loop has ended.
    Expected<void> run_on_main_wait(std::function<void()> fn) const;

    // Folders: the application's resources (beside the executable) and the
    // user's downloads folder.
    Expected<std::filesystem::path> resource_dir() const;
    Expected<std::filesystem::path> downloads_dir() const;
    // The address of an app page, e.g. "zefo://localhost/index.html".
    std::string app_url(std::string_view path) const;

    const std::shared_ptr<detail::AppState>& shared() const { return state_; }

private:
    void* find_state(std::type_index type) const;
    std::shared_ptr<detail::AppState> state_;
};

// A reference to the application that does not keep it alive: for handlers
// and observers the application itself holds, which a handle would make a
// cycle that is never freed.
class WeakAppHandle {
public:
    explicit WeakAppHandle(const AppHandle& app) : state_(app.shared()) {}
    // The application while it still exists.
    std::optional<AppHandle> lock() const {
        if (auto state = state_.lock()) return AppHandle(std::move(state));
        return std::nullopt;
    }

private:
    std::weak_ptr<detail::AppState> state_;
};

class App {
public:
    explicit App(AppConfig config = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Registration, before run(). Managed state is looked up by type.
    template <class T>
    void manage(T value) {
        add_state(std::type_index(typeid(T)), std::make_shared<T>(std::move(value)));
    }
    void plugin(Plugin plugin);
    void on_window_event(WindowEventHandler handler);  // events of every window
    void setup(SetupHook hook);
    void on_command(CommandHandler handler);
    // With it, a call of an app command the handler does not have (and of a
    // plugin that is not registered) is refused before a byte of its body is
    // read, so a huge body sent to nobody costs the shell nothing.
    void command_names(CommandNames known);
    void on_run_event(RunEventHandler handler);
    // Enables single instance: a second launch hands its arguments and working
    // folder to this copy and exits with code 0 before it starts anything.
    void on_second_instance(SecondInstanceHandler handler);
    void protocol(ProtocolHandler handler);  // without one every app page is 404
    // Runs before every page call (the built-in "plugin:event|listen" and
    // "|unlisten" included). Without one, only the app's own pages may call.
    void access_check(AccessCheck check);
    // A window built when the loop is ready, before the setup hook.
    void window(WindowConfig config);
    // The windows' icon where the icon theme has no `AppConfig::icon_name`.
    void default_icon(Image icon);

    AppHandle handle() const;

    // Runs the event loop until exit; returns the process exit code. A second
    // instance returns 0 at once; a failed plugin set-up or setup hook prints
    // one line on stderr and returns 1.
    int run(int argc, char** argv);

private:
    void add_state(std::type_index type, std::shared_ptr<void> value);
    std::shared_ptr<detail::AppState> state_;
};

}  // namespace zefo::desktop
