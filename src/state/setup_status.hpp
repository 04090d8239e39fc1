// The progress record of the start-up sequence that the interface polls.
//
// Lives once per process: written by the start-up sequence under its lock,
// read by the interface's poll as a snapshot of the last released state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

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

// The record as the page gets it: keys in field order, every key present,
// absent values (and a ram_gb that is not finite) null.
nlohmann::ordered_json setup_status_json(const SetupStatus& status);

// Read by the interface's poll many times a second, written by the start-up
// sequence: a snapshot of the last released state is read without waiting.
using SharedSetupStatus = rt::Published<SetupStatus>;
SharedSetupStatus make_shared_setup_status();

// Answer of the command `get_setup_status`: the record as of its last
// release (a snapshot: never waits for a holder). Never fails.
nlohmann::ordered_json get_setup_status(const SharedSetupStatus& status);

}  // namespace zefo::state
