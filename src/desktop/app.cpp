// Application object, handle, event loop and the hand-over of work to the
// event-loop thread.

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "desktop/internal.hpp"
#include "platform/atomic_write.hpp"
#include "platform/os.hpp"

namespace zefo::desktop {
namespace detail {

namespace {

// A unit of work shared by the queuing thread and the event loop, with stage guarded by jobs_mu. A
// job moves Queued → Running → Done, or from Queued to Abandoned when a waiter gives up after the
// loop has ended, and run_job then skips it.
struct Job {
    enum class Stage { Queued, Running, Done, Abandoned };
    std::function<void()> fn;
    Stage stage = Stage::Queued;
    bool waited = false;
};

// Owned by the idle source and deleted by free_job; it holds the app state so that jobs_mu and
// jobs_cv outlive the job even if every other handle is gone.
struct QueuedJob {
    std::shared_ptr<Job> job;
    std::shared_ptr<AppState> app;
};

// The idle callback on the event-loop thread. It claims the job under the lock, runs it with
// exceptions printed rather than passed into GLib, marks it Done and wakes any waiter in
// run_on_main_wait. G_SOURCE_REMOVE makes it run once, after which GLib calls free_job.
gboolean run_job(gpointer data) {
    handoff_acquire(data);
    auto* queued = static_cast<QueuedJob*>(data);
    auto& app = *queued->app;
    auto& job = *queued->job;
    {
        std::lock_guard lk(app.jobs_mu);
        // The waiter has already returned a failure, so running the job now would act after its
        // caller was told it failed.
        if (job.stage == Job::Stage::Abandoned) return G_SOURCE_REMOVE;
        job.stage = Job::Stage::Running;
    }
    try {
        job.fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[desktop] a task on the event loop failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[desktop] a task on the event loop failed\n");
    }
    {
        std::lock_guard lk(app.jobs_mu);
        job.stage = Job::Stage::Done;
        job.fn = nullptr;  // drop captures on this thread
    }
    app.jobs_cv.notify_all();
    return G_SOURCE_REMOVE;
}

void free_job(gpointer data) {
    handoff_acquire(data);  // the source may be dropped without running
    delete static_cast<QueuedJob*>(data);
}

void queue_job(const std::shared_ptr<AppState>& app, std::shared_ptr<Job> job) {
    // Always through an idle source: g_main_context_invoke would run the job
    // on the calling thread while nobody owns the context (before the loop).
    GSource* source = g_idle_source_new();
    // Idle sources are created at G_PRIORITY_DEFAULT_IDLE; raising the priority lets jobs run
    // among ordinary events instead of waiting until the loop has nothing else to do.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    auto* queued = new QueuedJob{std::move(job), app};
    g_source_set_callback(source, run_job, queued, free_job);
    // Released before attaching, because from g_source_attach on the loop thread may call run_job
    // at any moment.
    handoff_release(queued);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

// Without a handler this does nothing; a std::exception from the handler is printed and does not
// stop an exit in progress.
void fire_run_event(const std::shared_ptr<AppState>& app, RunEvent event) {
    if (!app->run_handler) return;
    try {
        app->run_handler(AppHandle(app), event);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[desktop] run-event handler failed: %s\n", e.what());
    }
}

// The exiting flag turns later requests into no-ops, so a second signal, or a tray quit after a
// signal, keeps the first code. Without a loop yet, only the fields are set, and run then skips
// the loop.
void request_exit(const std::shared_ptr<AppState>& app, int code, bool restart) {
    if (app->exiting) return;
    app->exiting = true;
    app->exit_code = code;
    app->restart = restart;
    fire_run_event(app, RunEvent{RunEvent::Kind::ExitRequested, code});
    if (app->loop) g_main_loop_quit(app->loop);
}

// Unlike request_exit, this sets code 1 and fires no ExitRequested event.
void fatal(const std::shared_ptr<AppState>& app, const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    app->exiting = true;
    app->exit_code = 1;
    if (app->loop) g_main_loop_quit(app->loop);
}

}  // namespace

bool on_main_thread(const AppState& app) { return std::this_thread::get_id() == app.main_thread; }

// After the loop has ended, fn is dropped without being run and without an error.
void run_on_main(const std::shared_ptr<AppState>& app, std::function<void()> fn) {
    if (app->loop_ended) return;
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    queue_job(app, std::move(job));
}

// On the loop thread, fn runs inline: queuing it and waiting would block the very loop that has to
// run it.
Expected<void> run_on_main_wait(const std::shared_ptr<AppState>& app, std::function<void()> fn) {
    if (on_main_thread(*app)) {
        fn();
        return {};
    }
    if (app->loop_ended) return fail("the event loop has ended");
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    queue_job(app, job);
    std::unique_lock lk(app->jobs_mu);
    // Wakes on Done, or when the loop ended with the job still Queued; a job that is already
    // Running is always waited for until it finishes.
    app->jobs_cv.wait(lk, [&] {
        return job->stage == Job::Stage::Done || (job->stage == Job::Stage::Queued && app->loop_ended);
    });
    if (job->stage == Job::Stage::Done) return {};
    // Still under jobs_mu, so run_job either sees Abandoned and skips the job, or already ran it
    // and this line is never reached.
    job->stage = Job::Stage::Abandoned;
    return fail("the event loop has ended");
}

std::string app_origin(const AppConfig& config) { return config.protocol_scheme + "://localhost"; }

}  // namespace detail

// ---- AppHandle ----

AppHandle::AppHandle(std::shared_ptr<detail::AppState> state) : state_(std::move(state)) {}

std::optional<Window> AppHandle::window(std::string_view label) const {
    std::lock_guard lk(state_->mu);
    auto it = state_->windows.find(label);
    // Entries whose window has been closed stay in the map with alive false and are treated as
    // absent.
    if (it == state_->windows.end() || !it->second->alive) return std::nullopt;
    return Window(it->second);
}

Expected<Window> AppHandle::find_window(std::string_view label) const {
    auto w = window(label);
    if (!w || !w->exists()) return fail(not_found("window " + quoted_name(label)));
    return *w;
}

std::vector<Window> AppHandle::windows() const {
    std::lock_guard lk(state_->mu);
    std::vector<Window> out;
    for (auto& [label, w] : state_->windows)
        if (w->alive) out.emplace_back(w);
    return out;
}

Expected<Window> AppHandle::create_window(WindowConfig config) const {
    // Refused until run() sets loop_started, since a window can only be built on the event-loop
    // thread.
    if (!state_->loop_started) return fail("the application is not running");
    auto app = state_;
    return detail::call_main<Window>(app, [&] { return detail::build_window(app, std::move(config)); });
}

// A linear search of the registered (type, value) pairs; the void pointer is cast back by the
// state<T> template.
void* AppHandle::find_state(std::type_index type) const {
    for (auto& [t, value] : state_->states)
        if (t == type) return value.get();
    return nullptr;
}

void AppHandle::emit(std::string_view event, const nlohmann::json& payload) const {
    auto app = state_;
    if (detail::on_main_thread(*app)) {
        detail::deliver_event(app, {}, event, payload);
        return;
    }
    // The event name is copied into a std::string because the view may not outlive the queued job;
    // the payload is captured by copy.
    detail::run_on_main(app, [app, event = std::string(event), payload] {
        detail::deliver_event(app, {}, event, payload);
    });
}

Expected<void> AppHandle::emit_to(std::string_view label, std::string_view event, const nlohmann::json& payload) const {
    // The window's existence is checked on the caller's thread now; a window that closes before a
    // queued delivery runs is not checked again here.
    ZEFO_TRY(find_window(label));
    auto app = state_;
    if (detail::on_main_thread(*app)) {
        detail::deliver_event(app, std::string(label), event, payload);
        return {};
    }
    detail::run_on_main(app, [app, label = std::string(label), event = std::string(event), payload] {
        detail::deliver_event(app, label, event, payload);
    });
    return {};
}

Expected<TrayIcon> AppHandle::create_tray(TrayConfig config) const {
    if (!state_->loop_started) return fail("the application is not running");
    auto app = state_;
    return detail::call_main<TrayIcon>(app, [&] { return detail::create_tray(app, std::move(config)); });
}

std::optional<TrayIcon> AppHandle::tray(std::string_view id) const {
    std::lock_guard lk(state_->mu);
    auto it = state_->trays.find(id);
    if (it == state_->trays.end()) return std::nullopt;
    return TrayIcon(it->second);
}

void AppHandle::exit(int code) const {
    auto app = state_;
    if (detail::on_main_thread(*app))
        detail::request_exit(app, code, false);
    else
        detail::run_on_main(app, [app, code] { detail::request_exit(app, code, false); });
}

void AppHandle::restart() const {
    auto app = state_;
    if (detail::on_main_thread(*app))
        detail::request_exit(app, 0, true);
    else
        detail::run_on_main(app, [app] { detail::request_exit(app, 0, true); });
}

bool AppHandle::on_main_thread() const { return detail::on_main_thread(*state_); }

void AppHandle::run_on_main(std::function<void()> fn) const { detail::run_on_main(state_, std::move(fn)); }

Expected<void> AppHandle::run_on_main_wait(std::function<void()> fn) const {
    return detail::run_on_main_wait(state_, std::move(fn));
}

Expected<std::filesystem::path> AppHandle::resource_dir() const {
    const std::filesystem::path exe = platform::executable_path();
    if (exe.empty()) return fail("cannot find the executable");
    return exe.parent_path();
}

Expected<std::filesystem::path> AppHandle::downloads_dir() const {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    if (!dir || !*dir) return fail("the downloads folder is unknown");
    return std::filesystem::path(dir);
}

std::string AppHandle::app_url(std::string_view path) const {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    return detail::app_origin(state_->config) + "/" + std::string(path);
}

// ---- App ----

App::App(AppConfig config) : state_(std::make_shared<detail::AppState>()) {
    state_->config = std::move(config);
    // Recorded here so that on_main_thread answers before run(); run records it again for the
    // thread that runs the loop.
    state_->main_thread = std::this_thread::get_id();
}

// Plugins and handlers often keep a handle to the app (a plugin that acts on
// windows holds an AppHandle), so the state would own itself through them and
// never be freed. They are dropped here, with the App that registered them:
// only the event loop calls them, and it has ended by now.
App::~App() {
    // Each field is emptied at once, and its old value is destroyed when these locals go out of
    // scope at the end of the destructor, before state_ is released.
    std::vector<Plugin> plugins = std::exchange(state_->plugins, {});
    WindowEventHandler window_handler = std::exchange(state_->window_handler, {});
    SetupHook setup = std::exchange(state_->setup, {});
    CommandHandler command_handler = std::exchange(state_->command_handler, {});
    RunEventHandler run_handler = std::exchange(state_->run_handler, {});
    SecondInstanceHandler second_instance = std::exchange(state_->second_instance, {});
    ProtocolHandler protocol = std::exchange(state_->protocol, {});
    AccessCheck access_check = std::exchange(state_->access_check, {});
}

// Registering the same type twice replaces the value, so the last manage<T> wins.
void App::add_state(std::type_index type, std::shared_ptr<void> value) {
    for (auto& [t, v] : state_->states)
        if (t == type) {
            v = std::move(value);
            return;
        }
    state_->states.emplace_back(type, std::move(value));
}

void App::plugin(Plugin plugin) { state_->plugins.push_back(std::move(plugin)); }
void App::on_window_event(WindowEventHandler handler) { state_->window_handler = std::move(handler); }
void App::setup(SetupHook hook) { state_->setup = std::move(hook); }
void App::on_command(CommandHandler handler) { state_->command_handler = std::move(handler); }
void App::command_names(CommandNames known) { state_->command_names = std::move(known); }
void App::on_run_event(RunEventHandler handler) { state_->run_handler = std::move(handler); }
void App::on_second_instance(SecondInstanceHandler handler) { state_->second_instance = std::move(handler); }
void App::protocol(ProtocolHandler handler) { state_->protocol = std::move(handler); }
void App::access_check(AccessCheck check) { state_->access_check = std::move(check); }
void App::window(WindowConfig config) { state_->initial_windows.push_back(std::move(config)); }
void App::default_icon(Image icon) { state_->default_icon = std::move(icon); }
AppHandle App::handle() const { return AppHandle(state_); }

namespace {

struct ReadyData {
    std::shared_ptr<detail::AppState> app;
};

// Runs once, when the loop first dispatches, and in this order: the initial windows, each plugin's
// setup in registration order, then the setup hook. The first failure goes to fatal and stops the
// rest.
gboolean ready(gpointer data) {
    auto app = static_cast<ReadyData*>(data)->app;
    AppHandle handle(app);
    for (auto& config : app->initial_windows) {
        auto label = config.label;
        auto built = detail::build_window(app, std::move(config));
        if (!built) {
            detail::fatal(app, "error while building the window `" + label + "`: " + built.error().message);
            return G_SOURCE_REMOVE;
        }
    }
    // The configs were moved from above, so they are dropped rather than kept for reuse.
    app->initial_windows.clear();
    for (auto& plugin : app->plugins) {
        if (!plugin.setup) continue;
        Expected<void> done = fail("unknown failure");
        try {
            done = plugin.setup(handle);
        } catch (const std::exception& e) {
            done = fail(e.what());
        }
        if (!done) {
            detail::fatal(app, "error while setting up the plugin `" + plugin.name + "`: " + done.error().message);
            return G_SOURCE_REMOVE;
        }
    }
    if (app->setup) {
        Expected<void> done = fail("unknown failure");
        try {
            done = app->setup(handle);
        } catch (const std::exception& e) {
            done = fail(e.what());
        }
        if (!done) detail::fatal(app, "error while running the setup hook: " + done.error().message);
    }
    return G_SOURCE_REMOVE;
}

void free_ready(gpointer data) { delete static_cast<ReadyData*>(data); }

// The web engine keeps the pages' storage (local storage, IndexedDB, cookies)
// in a folder named after the program under the user's data folder, and its
// HTTP cache in one under the cache folder; it makes them readable by
// everyone. They hold what the pages keep of the user's conversations, so
// they are made the user's alone before the engine first uses them.
void make_engine_folders_private() {
    const char* program = g_get_prgname();
    // Without a program name there is no folder name to protect, so nothing is done.
    if (program == nullptr || *program == '\0') return;
    for (const char* base : {g_get_user_data_dir(), g_get_user_cache_dir()}) {
        const std::filesystem::path folder = std::filesystem::path(base) / program;
        if (auto made = platform::make_private_folder(folder); !made)
            std::fprintf(stderr, "[desktop] could not make %s private: %s\n", folder.c_str(),
                         made.error().message.c_str());
    }
}

// SIGTERM (session log-out, service managers), SIGINT (Ctrl-C in a terminal)
// and SIGHUP (the terminal went away) end the app the same way the tray's
// quit does: an exit request with code 0, so the exit handlers stop the
// child services. Without this the process would die at once and leave its
// services running in their own process groups.
gboolean on_stop_signal(gpointer data) {
    detail::request_exit(*static_cast<std::shared_ptr<detail::AppState>*>(data), 0, false);
    // The source is kept so that later signals reach request_exit as well, which ignores all but
    // the first.
    return G_SOURCE_CONTINUE;
}

// Frees the heap shared_ptr that each signal source holds once the source is removed.
void free_app_ref(gpointer data) { delete static_cast<std::shared_ptr<detail::AppState>*>(data); }

}  // namespace

int App::run(int argc, char** argv) {
    auto app = state_;
    app->main_thread = std::this_thread::get_id();
    app->argv.assign(argv, argv + argc);

    // A second launch hands its arguments to the running copy, and this process ends with 0.
    if (app->second_instance && !detail::single_instance_start(app, argc, argv)) return 0;

    detail::select_display_backend();
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "cannot open the display\n");
        // Releases what single_instance_start took, so a failed start does not keep blocking later
        // launches.
        detail::single_instance_stop(*app);
        return 1;
    }
    make_engine_folders_private();  // the program's name is known from here on
    detail::register_schemes(app);
    detail::apply_identity(*app);

    app->loop = g_main_loop_new(nullptr, FALSE);
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH);
    // High priority makes ready run before any job queued at default priority, such as one queued
    // by a plugin's thread, and so before the windows those jobs might look for.
    g_source_set_callback(source, ready, new ReadyData{app}, free_ready);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);

    std::vector<guint> signal_sources;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        signal_sources.push_back(g_unix_signal_add_full(G_PRIORITY_DEFAULT, sig, on_stop_signal,
                                                        new std::shared_ptr<detail::AppState>(app),
                                                        free_app_ref));
    }

    app->loop_started = true;
    // An exit requested before this point, such as a signal handled during start-up, skips the
    // loop entirely.
    if (!app->exiting) g_main_loop_run(app->loop);
    // Removing the signal sources also frees, through free_app_ref, the app references they held.
    for (guint id : signal_sources) g_source_remove(id);

    {
        std::lock_guard lk(app->jobs_mu);
        // Set under jobs_mu and followed by a notify, so a waiter whose job is still Queued wakes
        // and fails instead of waiting forever.
        app->loop_ended = true;
    }
    app->jobs_cv.notify_all();
    detail::fire_run_event(app, RunEvent{RunEvent::Kind::Exit, app->exit_code});

    // The windows are copied under mu and then destroyed outside it, so the lock is not held while
    // GTK destroys the widgets.
    std::vector<std::shared_ptr<detail::WindowState>> windows;
    {
        std::lock_guard lk(app->mu);
        for (auto& [label, w] : app->windows) windows.push_back(w);
    }
    for (auto& w : windows)
        if (w->window) gtk_widget_destroy(w->window);
    detail::destroy_trays(*app);
    detail::drop_identity(*app);
    detail::single_instance_stop(*app);
    g_main_loop_unref(app->loop);
    app->loop = nullptr;

    if (app->restart) {
        // By the path the program was started from, as the guard's restart
        // chooses it: after an update, the program installed there now, also
        // when the update moved the running file aside (the running file's
        // link now names that other place).
        const platform::RestartTarget target = platform::restart_target();
        std::fprintf(stderr, "[desktop] restarting: starting %s\n", target.said.c_str());
        // exec_self returns only when starting the program failed, with the reason as text.
        const std::string why = platform::exec_self(target, app->argv);
        std::fprintf(stderr, "[desktop] could not restart: %s\n", why.c_str());
        return 1;
    }
    // With no exit code set, as after a plain restart-free loop end, the process exits with 0.
    return app->exit_code.value_or(0);
}

}  // namespace zefo::desktop
