#include "app/run.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include <pthread.h>

#include "app/autostart.hpp"
#include "app/commands.hpp"
#include "app/context_glue.hpp"
#include "app/dialog.hpp"
#include "app/facilities.hpp"
#include "app/notification.hpp"
#include "app/setup.hpp"
#include "app/shell.hpp"
#include "app/shell_events.hpp"
#include "app/window_events.hpp"
#include "config/app_config.hpp"
#include "desktop/plugins/builtins.hpp"
#include "runtime/runtime.hpp"
#include "models/commands.hpp"
#include "services/commands.hpp"
#include "services/startup_task.hpp"
#include "services/stop.hpp"
#include "state/backend_manager.hpp"
#include "state/backend_port.hpp"

namespace zefo::app {

namespace {

constexpr std::size_t kContextStack = 8u * 1024u * 1024u;  // 8 MiB

struct ContextJob {
    std::optional<BuiltContext> context;
    std::string failure;
};

void* context_thread_main(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context.emplace(build_context());
    } catch (const std::exception& e) {
        job->failure = e.what();
    } catch (...) {
        job->failure = "unknown error";
    }
    return nullptr;
}

// Builds the generated application context on a thread of its own with an
// 8 MiB stack and waits for it. Failures here end the process.
BuiltContext build_context_on_thread() {
    ContextJob job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kContextStack);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, context_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        std::exit(1);
    }
    pthread_setname_np(thread, "gen-app-context");
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "[zefo] the generated application context failed during its creation: %s\n",
                     job.failure.c_str());
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

desktop::Plugin make_whatsapp_plugin(const WhatsappSteps& steps) {
    desktop::Plugin plugin;
    plugin.name = "whatsapp";
    // Without the WhatsApp window in this build the plugin takes no command,
    // and the framework rejects every call as a command it does not have.
    plugin.invoke = steps.plugin_handler ? steps.plugin_handler
                                         : std::function<bool(const desktop::Invoke&)>(
                                               [](const desktop::Invoke&) { return false; });
    return plugin;
}

}  // namespace

void stop_services_blocking(const state::SharedBackendManager& manager, std::chrono::milliseconds limit) {
    try {
        (void)rt::block_on(services::stop_services_async(manager), limit);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[zefo] stopping the services failed: %s\n", e.what());
    }
}

void on_run_event(const state::SharedBackendManager& manager, const desktop::RunEvent& event) {
    switch (event.kind) {
        case desktop::RunEvent::Kind::ExitRequested:
        case desktop::RunEvent::Kind::Exit:
            stop_services_blocking(manager);
            break;
    }
}

int run(int argc, char** argv, RunOptions options) {
    desktop::AppConfig identity;
    identity.id = std::string(config::kIdentifier);
    identity.name = std::string(config::kProductName);
    identity.icon_name = std::string(config::kIdentifier);
    desktop::App app(std::move(identity));
    const desktop::AppHandle handle = app.handle();

    // 1. Managed state: the service records, each behind its own lock.
    const state::SharedBackendManager backend = state::make_shared_backend_manager();
    const state::SharedSetupStatus status = state::make_shared_setup_status();
    app.manage(backend);
    app.manage(status);

    // The framework's built-in facilities the access table grants to pages.
    app.plugin(desktop::plugins::make_app_plugin(app_package_info()));
    app.plugin(desktop::plugins::make_path_plugin(std::string(config::kIdentifier)));
    app.plugin(desktop::plugins::make_window_plugin(handle));
    app.plugin(desktop::plugins::make_webview_plugin(handle));
    app.plugin(desktop::plugins::make_image_plugin());
    app.plugin(desktop::plugins::make_resources_plugin());
    app.plugin(desktop::plugins::make_menu_plugin(handle));
    app.plugin(desktop::plugins::make_tray_plugin());

    // 2. The nine facilities, in order; single instance last.
    app.plugin(make_notification_plugin());
    app.plugin(make_whatsapp_plugin(options.steps.whatsapp));
    app.plugin(make_shell_plugin());
    app.plugin(desktop::plugins::make_global_shortcut_plugin(handle));
    app.plugin(make_autostart_plugin({"--hidden"}));
    app.plugin(make_updater_plugin());
    app.plugin(make_process_plugin(handle));
    app.plugin(make_dialog_plugin());
    app.on_second_instance(on_second_instance);

    // The start-up reads the stored cloud keys through the key store the
    // executable links; the other start-up options stay as they are.
    if (options.cloud_keys) {
        services::StartupOptions startup = services::startup_options();
        startup.cloud_keys = options.cloud_keys;
        services::set_startup_options(std::move(startup));
    }

    // The shell's observer of the news from below, handed to the setup hook
    // and, as managed state, to the commands and the widget.
    const state::SharedShellEvents events = make_shell_events(handle, options.steps.widget);
    app.manage(events);

    // 3. Handlers: main-window events, the setup hook, the command table.
    // A weak reference: the application holds its handlers.
    app.on_window_event([weak = desktop::WeakAppHandle(handle)](const desktop::Window& w, desktop::WindowEvent& e) {
        if (auto a = weak.lock()) on_main_window_event(*a, w, e);
    });
    auto inputs = std::make_shared<SetupInputs>();
    inputs->args.assign(argv, argv + argc);
    inputs->backend = backend;
    inputs->status = status;
    inputs->events = events;
    inputs->steps = options.steps;
    inputs->resource_dir = options.resource_dir;
    inputs->start_background_tasks = options.start_background_tasks;
    app.setup([inputs, after = options.after_setup](const desktop::AppHandle& a) -> Expected<void> {
        auto done = setup_app(a, *inputs);
        if (done && after) after(a);
        return done;
    });
    CommandTable table = build_command_table(handle);
    services::add_services_commands(table, backend, status, events);
    models::add_models_commands(table);
    for (const auto& add : options.steps.add_commands) add(table);
    install_command_table(std::move(table));
    app.on_command(dispatch_command);
    app.command_names(has_command);
    app.on_run_event([backend](const desktop::AppHandle&, const desktop::RunEvent& event) {
        on_run_event(backend, event);
    });

    // 4. The generated application context, built on its own thread.
    BuiltContext context = build_context_on_thread();
    inputs->tray_icon = context.tray_icon;
    if (context.tray_icon) app.default_icon(*context.tray_icon);

    // 5. The application from the context: main window, app protocol,
    // access check.
    try {
        apply_context(app, std::move(context));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error while building Zefo Desktop: %s\n", e.what());
        return 1;
    }

    // 6. The event loop.
    return app.run(argc, argv);
}

}  // namespace zefo::app
