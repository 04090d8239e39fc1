// The setup hook (run once when the event loop is ready), the tray menu's
// handler and the second launch.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/subsystem_steps.hpp"
#include "desktop/app.hpp"
#include "state/backend_manager.hpp"
#include "state/setup_status.hpp"
#include "state/shell_events.hpp"

namespace zefo::app {

// The resource folder for an executable in `exe_dir`: the installed layout's
// `<exe_dir>/../lib/zefo-desktop` when that folder exists, else `exe_dir`.
std::filesystem::path resource_dir_for(const std::filesystem::path& exe_dir);

struct SetupInputs {
    std::vector<std::string> args;  // the process's own arguments, program path first
    state::SharedBackendManager backend;
    state::SharedSetupStatus status;
    state::SharedShellEvents events;  // news from the services
    std::optional<desktop::Image> tray_icon;  // the default window icon
    SubsystemSteps steps;
    // Where the resource folder comes from: the path resolver unless replaced.
    std::function<Expected<std::filesystem::path>(const desktop::AppHandle&)> resource_dir;
    // The two background tasks of the service supervision (tray status line
    // and start-up sequence); off only where a caller must not start services.
    bool start_background_tasks = true;
};

Expected<void> setup_app(const desktop::AppHandle& app, const SetupInputs& inputs);

void on_tray_menu_event(const desktop::AppHandle& app, const std::string& id, const SubsystemSteps& steps);

void on_second_instance(const desktop::AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

}  // namespace zefo::app
