// The two shared records of the service supervision and the status commands.
//
// `SetupStatus` is the progress record of the start-up sequence that the
// interface polls; `BackendManager` holds the two service children and the
// tail of the backend's error output. Each lives once per process behind its
// own asynchronous mutex (rt::Shared).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/published.hpp"

namespace zefo::state {

struct SetupStatus {
    std::string phase = "starting";  // "starting", "ollama", "model", "server", "ready"
    std::string detail = "Iniciando...";
    bool ollama_ready = false;
    bool server_ready = false;
    bool model_ready = false;
    std::optional<std::string> error;
    std::string source = "ollama";  // "ollama" or "custom"
    std::uint64_t download_done = 0;
    std::uint64_t download_total = 0;
    std::optional<std::uint64_t> download_eta_secs;
    std::string model;
    std::optional<std::string> download_error;
    double ram_gb = 0.0;
};

// The initial record: phase "starting", detail "Iniciando...", source "ollama".
SetupStatus new_setup_status();

// Compact JSON, keys in field order, every key present, absent values null.
std::string serialize_setup_status(const SetupStatus& status);

// Read by the interface's poll many times a second, written by the start-up
// sequence: a snapshot of the last released state is read without waiting.
using SharedSetupStatus = rt::Published<SetupStatus>;
SharedSetupStatus make_shared_setup_status();

// The newest bytes of the backend's error output, behind a lock of its own.
using LogTail = rt::Shared<std::string>;

struct BackendManager {
    std::optional<platform::Child> engine_child;   // the model engine we started
    std::optional<platform::Child> backend_child;  // the backend server we started
    LogTail log_tail;                               // see output_tail.hpp
};

// Both slots empty and an empty tail with its own new lock.
BackendManager new_backend_manager();

using SharedBackendManager = rt::Shared<BackendManager>;
SharedBackendManager make_shared_backend_manager();

// Reply of `get_api_auth`.
struct ApiAuth {
    std::string base;     // "http://127.0.0.1:<port>"
    std::string api_key;  // JSON key "apiKey"
    bool is_private = false;  // JSON key "private"
    bool ready = false;
};

// {"base":…,"apiKey":…,"private":…,"ready":…} without white space.
std::string serialize_api_auth(const ApiAuth& auth);

// Builds the ApiAuth record from its inputs (step 5 of get_api_auth: in
// private mode the key is withheld until the phase is "ready").
ApiAuth make_api_auth(std::uint16_t port, std::string key, bool private_mode, bool ready);

// Body of the command `get_setup_status`: the JSON text of the record as of
// its last release (a snapshot: never waits for a holder). Never fails.
std::string get_setup_status(const SharedSetupStatus& status);

// Body of the command `get_api_auth`: the JSON text of the ApiAuth record.
// Never fails.
rt::Task<std::string> get_api_auth(SharedSetupStatus status);

}  // namespace zefo::state
