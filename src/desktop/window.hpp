#pragma once
// Windows and their web views. A window holds exactly one web view, which
// carries the window's label. `Window` is a cheap, copyable handle usable from
// any thread: off the event-loop thread every operation is carried out on the
// event-loop thread while the caller waits. Operations on a window that has
// been destroyed fail with an error.

#include <cstdint>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.hpp"

namespace zefo::desktop {

struct LogicalSize {
    double width = 0;
    double height = 0;
};

struct PhysicalPosition {
    int x = 0;
    int y = 0;
};

struct PhysicalSize {
    int width = 0;
    int height = 0;
};

// A rectangle in physical pixels.
struct PhysicalRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

struct Monitor {
    std::string name;
    PhysicalRect area;
    PhysicalRect work_area;  // the area without panels and task bars
    double scale_factor = 1.0;  // device pixels per logical pixel (whole numbers on X11)
    // The desktop's resolution on this monitor in dots per inch: its Xft/DPI
    // setting (the scaling the user chose, fractional ones included) times
    // the device scale; 96 x scale when the desktop sets none.
    double dpi = 96.0;
};

// Content of a web view: a page of the application served by the app
// protocol (path such as "index.html" or "/widget.html"), or an outside
// address (https).
struct AppPage {
    std::string path;
};
struct ExternalUrl {
    std::string url;
};
using WebContent = std::variant<AppPage, ExternalUrl>;

enum class PageLoadEvent { Started, Finished };
struct PageLoad {
    PageLoadEvent event;
    std::string url;
};

// A download the page started. The handler may replace the destination;
// returning false cancels the download. A file already at the destination
// is never replaced (the download then fails) unless the handler sets
// `allow_overwrite`.
struct DownloadRequested {
    std::string url;
    std::filesystem::path destination;  // proposed: the suggested name in the downloads folder
    bool allow_overwrite = false;
};
struct DownloadFinished {
    std::string url;
    std::optional<std::filesystem::path> path;
    bool success = false;
};

enum class ProcessTermination { Crashed, ExceededMemoryLimit, TerminatedByApi };

struct WindowEvent {
    enum class Kind { CloseRequested, Resized, Moved, Focused, Unfocused, Destroyed };
    explicit WindowEvent(Kind kind, PhysicalSize size = {}, PhysicalPosition position = {})
        : kind(kind), size(size), position(position) {}
    Kind kind;
    PhysicalSize size;          // Resized: the new inner size
    PhysicalPosition position;  // Moved: the new outer position
    // CloseRequested only: keeps the window open.
    void prevent_close() { close_prevented_ = true; }
    bool close_prevented() const { return close_prevented_; }

private:
    bool close_prevented_ = false;
};

// Reloading a page after its content process crashed (see reload_backoff.hpp):
// the pause starts at `first_delay` and doubles for exits within `calm` of
// each other, up to `max_delay`; at most `cap` reloads within `span`.
struct ReloadPolicy {
    std::chrono::milliseconds first_delay{1000};
    std::chrono::milliseconds max_delay{60000};
    std::chrono::milliseconds calm{60000};
    std::size_t cap = 5;
    std::chrono::milliseconds span{600000};
};

class Window;
using WindowEventHandler = std::function<void(const Window&, WindowEvent&)>;

// Everything a window is built from. Sizes are logical pixels, the position
// physical pixels (the outer top-left corner).
struct WindowConfig {
    std::string label;
    WebContent content = AppPage{"index.html"};
    std::string title;
    std::optional<LogicalSize> inner_size;
    std::optional<LogicalSize> min_inner_size;
    std::optional<PhysicalPosition> position;
    bool resizable = true;
    bool decorations = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool shadow = true;  // GTK on X11 draws no shadow of its own: kept for other platforms
    bool visible = true;
    bool focused = true;  // the window and its web view
    // Whether the shell raises file-drop events of its own for this window
    // (it raises none yet). Either way the page's own drag handling stays.
    bool file_drop = true;

    // Scripts run at document start in the top frame only, in order, before
    // the page's own scripts; not subject to the page's content policy.
    std::vector<std::string> init_scripts;
    // For remote pages whose content policy may forbid the ipc: scheme: the
    // page-side bridge of every frame that is not an app page sends its
    // calls through a relay in an isolated script world, which makes the
    // same ipc: request under the frame's own origin. The access check is
    // the same as for a direct call.
    bool relay_page_calls = false;

    std::function<void(const Window&, const PageLoad&)> on_page_load;
    std::function<void(const Window&, const std::string& title)> on_title_changed;
    // Requests for a new window (a link with a new target or window.open).
    // New windows are never created; the handler only hears the address.
    std::function<void(const Window&, const std::string& url)> on_new_window;
    std::function<bool(const Window&, DownloadRequested&)> on_download_requested;
    std::function<void(const Window&, const DownloadFinished&)> on_download_finished;
    std::function<void(const Window&, ProcessTermination)> on_process_terminated;
    // When set, a page whose content process crashed or ran out of memory
    // is reloaded by this policy (not after a termination asked for in code).
    std::optional<ReloadPolicy> reload_after_crash;
    // Events of this window only (the application-wide handler runs first).
    WindowEventHandler on_event;
};

namespace detail {
struct WindowState;
}

class Window {
public:
    explicit Window(std::shared_ptr<detail::WindowState> state);

    const std::string& label() const;
    // The label of the window's web view (always the window's own label).
    const std::string& webview_label() const { return label(); }
    bool exists() const;  // false once destroyed

    Expected<void> show() const;
    Expected<void> hide() const;
    Expected<void> minimize() const;
    Expected<void> unminimize() const;
    Expected<void> set_focus() const;
    Expected<bool> is_visible() const;
    Expected<bool> is_minimized() const;
    Expected<void> set_title(const std::string& title) const;
    Expected<std::string> title() const;
    Expected<void> set_position(PhysicalPosition position) const;
    // After set_position on a shown window, the asked position until the
    // window system reports the window's new configuration (the toolkit
    // applies a move at its next layout, so a read-add-write stays exact).
    Expected<PhysicalPosition> outer_position() const;
    Expected<PhysicalSize> inner_size() const;
    Expected<void> set_inner_size(LogicalSize size) const;
    // The monitor holding the window; nullopt when none can be named.
    Expected<std::optional<Monitor>> current_monitor() const;
    Expected<void> close() const;  // destroys the window without a close request
    // Replaces the window's own event handler.
    void on_event(WindowEventHandler handler) const;

    // Web view.
    // Runs a script in the top frame; fire and forget (errors are dropped).
    Expected<void> eval(const std::string& script) const;
    // Runs a script and waits for its value (JSON text of the result);
    // a thrown exception comes back as the error. Not on the event-loop thread.
    Expected<std::string> eval_with_result(const std::string& script) const;
    Expected<void> reload() const;
    // Whether the page's last load failed (no connection, say), told once
    // the engine's error page has loaded; a load that was only cancelled by
    // another does not count.
    Expected<bool> load_failed() const;
    Expected<std::string> url() const;
    Expected<void> navigate(const WebContent& content) const;
    // Marks the web content visible or invisible: shows or hides the web-view
    // widget, so the page's visibility state follows and an invisible page is
    // neither painted nor given full-rate timers.
    Expected<void> set_webview_visible(bool visible) const;
    Expected<bool> is_webview_visible() const;

    bool operator==(const Window& other) const { return state_ == other.state_; }
    const std::shared_ptr<detail::WindowState>& state() const { return state_; }

private:
    std::shared_ptr<detail::WindowState> state_;
};

}  // namespace zefo::desktop
