#include "widget/messages.hpp"

#include <cstdio>
#include <mutex>

#include "state/backend_manager.hpp"
#include "widget/cells.hpp"
#include "widget/conversation.hpp"
#include "widget/message_parse.hpp"
#include "widget/page_protocol.hpp"
#include "widget/settings.hpp"
#include "widget/window.hpp"
#include "widget/workers.hpp"

namespace zefo::widget {

namespace {

using Kind = WidgetMessage::Kind;

// Moves are read-add-write: without this lock two quick "drag:" messages on
// two threads would read the same position and one delta would be lost.
std::mutex& drag_mutex() {
    static std::mutex m;
    return m;
}

void move_by(const desktop::AppHandle& app, double dx, double dy) {
    auto window = widget_window(app);
    if (!window) return;
    std::lock_guard lock(drag_mutex());
    auto position = window->outer_position();
    if (!position) return;
    auto monitor = window->current_monitor();
    const double scale = (monitor && *monitor) ? (*monitor)->scale_factor : 1.0;
    auto add = [](int coordinate, double delta) {
        const long long sum = static_cast<long long>(coordinate) + round_saturated(delta);
        return round_saturated(static_cast<double>(sum));
    };
    (void)window->set_position({add(position->x, dx * scale), add(position->y, dy * scale)});
}

void move_by_delta(const desktop::AppHandle& app, std::string_view payload) {
    if (auto delta = parse_drag_delta(payload)) move_by(app, delta->first, delta->second);
}

void store_position(const desktop::AppHandle& app) {
    auto window = widget_window(app);
    if (!window) return;
    auto position = window->outer_position();
    if (!position) return;
    set_widget_position(position->x, position->y);
}

// A drag sends a message per animation frame, and a page may send far more:
// the deltas that arrive while a move is being made are added up and applied
// by one worker in one move, so no delta is lost and a flood of "drag:"
// messages occupies one thread. "dragend" joins the same line, so the
// position it stores includes every delta sent before it.
struct DragLine {
    std::mutex mutex;
    double dx = 0, dy = 0;
    bool moves = false;      // deltas are waiting
    bool store = false;      // a "dragend" is waiting
    bool draining = false;   // a worker applies them
    std::optional<desktop::AppHandle> app;  // the window's application while draining
};

DragLine& drag_line() {
    static DragLine* line = new DragLine;  // never destroyed: workers may outlive main
    return *line;
}

void drain_drag_line() {
    DragLine& line = drag_line();
    for (;;) {
        double dx = 0, dy = 0;
        bool moves = false, store = false;
        std::optional<desktop::AppHandle> app;
        {
            std::lock_guard lock(line.mutex);
            if (!line.moves && !line.store) {
                line.draining = false;
                line.app.reset();
                return;
            }
            app = line.app;
            std::swap(dx, line.dx);
            std::swap(dy, line.dy);
            std::swap(moves, line.moves);
            std::swap(store, line.store);
        }
        if (moves) move_by(*app, dx, dy);
        if (store) store_position(*app);
    }
}

void queue_on_drag_line(const desktop::AppHandle& app, std::optional<std::pair<double, double>> delta, bool store) {
    DragLine& line = drag_line();
    {
        std::lock_guard lock(line.mutex);
        line.app = app;
        if (delta) {
            line.dx += delta->first;
            line.dy += delta->second;
            line.moves = true;
        }
        line.store = line.store || store;
        if (line.draining) return;
        line.draining = true;
    }
    start_worker(drain_drag_line);
}

void resize(const std::optional<desktop::AppHandle>& app, const std::string& size) {
    set_widget_text_setting(size);
    if (!app) return;
    if (auto window = widget_window(*app)) (void)window->set_inner_size(widget_inner_size(size));
}

void set_approvals(const std::optional<desktop::AppHandle>& app, std::string_view payload) {
    auto count = parse_approvals_count(payload);
    if (!count) return;
    const std::int64_t n = *count >= 1 ? *count : 0;
    if (pending_approvals().exchange(n) == n) return;
    if (!app) return;
    if (auto tray = app->tray("main")) (void)tray->set_tooltip(approvals_tooltip_text(n));
}

void boot(const desktop::AppHandle& app, const MessageSteps& steps) {
    const StartServices& start = steps.start_services;
    if (widget_boot_in_progress().exchange(true)) return;
    auto* manager = app.state<state::SharedBackendManager>();
    auto* status = app.state<state::SharedSetupStatus>();
    auto* events = app.state<state::SharedShellEvents>();
    if (manager && status && start) {
        rt::spawn(widget_boot_task(*manager, *status, events ? *events : nullptr, start, steps.start_under_way));
        return;
    }
    show_main_window(app);
    widget_boot_in_progress().store(false);
}

}  // namespace

std::atomic<std::int64_t>& pending_approvals() {
    static std::atomic<std::int64_t> count{0};
    return count;
}

std::atomic<bool>& widget_boot_in_progress() {
    static std::atomic<bool> flag{false};
    return flag;
}

void dispatch_widget_message(const desktop::AppHandle& app, const desktop::Window& caller, std::string msg,
                             MessageSteps steps) {
    if (caller.label() != "widget") return;
    post_widget_message(app, std::move(msg), std::move(steps));
}

void post_widget_message(const std::optional<desktop::AppHandle>& app, std::string msg, MessageSteps steps) {
    const WidgetMessage m = classify_widget_message(msg);
    // Messages that set a whole state go to a line of their kind: the newest
    // of each is never dropped and never overtaken by an older one.
    const char* line = nullptr;
    switch (m.kind) {
        case Kind::Ignored: return;  // nothing to do, on any thread
        case Kind::Drag:
            if (auto delta = parse_drag_delta(m.text); delta && app) queue_on_drag_line(*app, delta, false);
            return;
        case Kind::DragEnd:
            if (app) queue_on_drag_line(*app, std::nullopt, true);
            return;
        case Kind::Save: line = "save"; break;
        case Kind::Size: line = "size"; break;
        case Kind::Clean: line = "clean"; break;
        case Kind::Approvals: line = "approvals"; break;
        default: break;
    }
    auto action = [app, msg = std::move(msg), steps = std::move(steps)] { handle_widget_message(app, msg, steps); };
    if (line)
        post_latest(line, std::move(action));
    else
        start_worker(std::move(action));
}

void handle_widget_message(const std::optional<desktop::AppHandle>& app, const std::string& msg,
                           const MessageSteps& steps) {
    const WidgetMessage m = classify_widget_message(msg);
    // Without an application only what is stored happens.
    switch (m.kind) {
        case Kind::Ignored: return;
        case Kind::Open:
            if (app) show_main_window(*app);
            return;
        case Kind::Hide:
            if (app) hide_widget_window(*app);
            return;
        case Kind::Boot:
            if (app) boot(*app, steps);
            return;
        case Kind::DragEnd:
            if (app) store_position(*app);
            return;
        case Kind::Drag:
            if (app) move_by_delta(*app, m.text);
            return;
        case Kind::Size: resize(app, std::string(m.text)); return;
        case Kind::Save: save_widget_conversation(m.text); return;
        case Kind::Approvals: set_approvals(app, m.text); return;
        case Kind::Clean: set_widget_clean(m.flag); return;
        case Kind::Support:
            if (app) rt::spawn(notify_widget_support_sent(*app, std::string(m.text), steps.report_support));
            return;
        case Kind::Unknown: break;
    }
    std::fprintf(stderr, "%s\n", unknown_message_line(msg).c_str());
}

rt::Task<void> widget_boot_task(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                state::SharedShellEvents events, StartServices start,
                                std::function<bool()> under_way) {
    bool start_due = false;
    {
        auto guard = co_await status.lock();
        // A start under way owns the record and declines a second one: resetting
        // the record here would leave it at "starting" after that run has ended.
        const bool running = under_way && under_way();
        if (!running && (guard->error || guard->phase == "ready")) {
            guard->error.reset();
            guard->phase = "starting";
            guard->detail = "Iniciando...";
            start_due = true;
        }
    }
    if (start_due) {
        try {
            co_await start(manager, status, events);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[widget] the start-up run failed: %s\n", e.what());
        }
    }
    widget_boot_in_progress().store(false);
}

rt::Task<void> notify_widget_support_sent(desktop::AppHandle app, std::string text, SupportReporter reporter) {
    bool ok = false;
    if (reporter) {
        try {
            ok = co_await reporter(app, std::move(text));
        } catch (const std::exception&) {
            ok = false;
        }
    }
    if (auto window = app.window("widget")) (void)window->eval(support_sent_script(ok));
}

}  // namespace zefo::widget
