// Start-up and assembly of the application, and the orderly stop at exit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/subsystem_steps.hpp"
#include "desktop/app.hpp"
#include "services/startup.hpp"
#include "state/backend_manager.hpp"

namespace zefo::app {

// How `run` is assembled. The defaults are the product's; tests replace the
// resource folder (so no installed backend is found) and may leave the
// service supervision's background tasks out.
struct RunOptions {
    SubsystemSteps steps;
    std::function<Expected<std::filesystem::path>(const desktop::AppHandle&)> resource_dir;
    bool start_background_tasks = true;
    // The stored cloud keys the start-up hands to the backend (the bridge's
    // key store); none = the backend gets no cloud key.
    std::function<services::EnvPairs()> cloud_keys;
    // Runs on the event-loop thread right after the setup hook succeeded.
    std::function<void(const desktop::AppHandle&)> after_setup;
};

// Assembles the application and runs its event loop; returns the process's
// exit code when the loop has ended (0 after the tray's quit, the code the
// interface gave to the process facility, 1 after a fatal start-up error).
// A second launch hands its arguments to the running copy and returns 0.
int run(int argc, char** argv, RunOptions options = {});

inline constexpr std::chrono::milliseconds kStopServicesLimit{10000};

// Stops the backend, then the model engine, on the runtime, and blocks the
// calling thread until that has finished or `limit` has passed; a stop still
// running then is abandoned where it stands.
void stop_services_blocking(const state::SharedBackendManager& manager,
                            std::chrono::milliseconds limit = kStopServicesLimit);

// The exit hook: stops the services at the exit request and again at the
// final exit; every other event is ignored.
void on_run_event(const state::SharedBackendManager& manager, const desktop::RunEvent& event);

}  // namespace zefo::app
