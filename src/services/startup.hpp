// The start-up sequence: reuse check, stale-process clean-up, port choice,
// inference source and memory, the model engine (or a custom inference
// server), the model, and the backend server. Every step reports into the
// shared SetupStatus, which the interface polls; the sequence itself returns
// nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "models/pull.hpp"
#include "services/cleanup.hpp"
#include "services/health.hpp"
#include "state/backend_manager.hpp"
#include "state/inference_config.hpp"
#include "state/setup_status.hpp"
#include "state/shell_events.hpp"

namespace zefo::services {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Everything the sequence takes from outside, with the shell's values as
// defaults. Tests shorten the limits and point the ports and programs at
// stand-ins.
struct StartupOptions {
    // Ports.
    std::uint16_t engine_port = 11434;
    std::uint16_t first_backend_port = 8000;
    std::uint16_t last_backend_port = 8019;

    // Limits.
    std::chrono::milliseconds engine_wait{30000};
    std::chrono::milliseconds custom_deadline{15000};
    std::chrono::milliseconds custom_request_timeout{3000};
    std::chrono::milliseconds custom_pause{500};
    std::chrono::milliseconds probe_request_timeout{2000};
    std::chrono::milliseconds probe_pause{500};
    std::chrono::milliseconds ready_limit{600000};
    std::chrono::milliseconds ready_request_timeout{2000};
    std::chrono::milliseconds exit_tail_pause{300};
    ProbeLimits probe;
    // Clean-up; its ports default to the engine port and the backend range above.
    bool run_cleanup = true;
    CleanupOptions cleanup;
    // The model download (its port is set to engine_port).
    models::PullOptions pull;

    // Facts read from the system; none = the shell's own source.
    std::optional<bool> private_mode;                                       // private_mode()
    std::function<std::optional<std::filesystem::path>()> installed_backend;  // installed_backend_path()
    std::function<std::string(const std::string&)> find_engine;             // find_executable()
    std::function<std::optional<double>()> memory_gb;                        // installed memory
    // The stored cloud keys, in name order, for the backend's environment;
    // read off the runtime's threads. None = the backend gets no cloud key.
    std::function<EnvPairs()> cloud_keys;
    // Told when the sequence moves the backend to another port.
    state::SharedShellEvents events;

    // Added to the children's environment before anything else (tests).
    EnvPairs engine_env;
    EnvPairs backend_env;
};

// Runs the whole sequence once. Failures end it with `error` set in the
// record; success ends with `phase` "ready".
rt::Task<void> run_startup_sequence(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                    StartupOptions options = {});

// ---- pieces of the sequence, in separate files ----

// What the steps before the server phase hand on to it.
struct ServerPhaseInput {
    bool reused = false;
    bool private_mode = false;
    std::vector<std::string> model_args;        // "--engine", e, "--model", m, "--agent", "orchestrator"
    std::optional<std::string> backend_model;  // the installed model that was found
};

// Steps 5 and 6 (engine_start.cpp): the model engine and the model, or the
// custom inference server. False when the sequence must end (the failure is
// already in the record). Fills `backend_model` when the model was found.
struct ModelStepInput {
    state::InferenceConfig config;
    double memory_gb = 8.0;
    bool local_engine = true;
    std::optional<std::string> wanted_model;
    std::optional<std::pair<std::string, std::string>> custom_server;
};
rt::Task<bool> bring_up_engine_and_model(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                         const StartupOptions& options, const ModelStepInput& input,
                                         std::optional<std::string>& backend_model);

// The server phase (backend_start.cpp): keep, adopt or start the backend and
// wait until it answers.
rt::Task<void> run_server_phase(state::SharedBackendManager manager, state::SharedSetupStatus status,
                                const StartupOptions& options, ServerPhaseInput input);

struct ReadinessOutcome {
    enum class Kind { Healthy, EngineNotReady, Exited, TimedOut };
    Kind kind = Kind::TimedOut;
    std::string text;                       // EngineNotReady: the reply body; Exited: the output tail
    std::optional<std::int32_t> exit_code;  // Exited
};

// Polls `url` until a 2xx (Healthy), a 503 (EngineNotReady, with the body),
// the recorded backend child's exit (Exited, with the output tail) or the
// limit (TimedOut).
rt::Task<ReadinessOutcome> wait_backend_ready(std::string url, state::SharedBackendManager manager,
                                              std::chrono::milliseconds limit,
                                              std::chrono::milliseconds request_timeout = std::chrono::milliseconds(2000),
                                              std::chrono::milliseconds exit_tail_pause = std::chrono::milliseconds(300));

// Writes `fn` into the record under one short lock.
rt::Task<void> update_status(const state::SharedSetupStatus& status, std::function<void(state::SetupStatus&)> fn);
// Sets `error` (the run has failed).
rt::Task<void> fail_startup(const state::SharedSetupStatus& status, std::string text);
// Moves the backend to a free port of the options' backend range, other than
// the `excluded` ones. False when the range has none: the run has then failed
// (the text is in the record). A span, not a vector, so that no temporary
// with a destructor is built inside the caller's co_await.
rt::Task<bool> move_to_free_backend_port(const state::SharedSetupStatus& status, const StartupOptions& options,
                                         std::span<const std::uint16_t> excluded = {});

// True when the child is present and the system reports no exit for it.
bool child_running(std::optional<platform::Child>& child);

}  // namespace zefo::services
