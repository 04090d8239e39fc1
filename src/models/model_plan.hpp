// The backend's engine arguments and what the start-up sequence must prepare
// for the configured inference source.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state/inference_config.hpp"

namespace zefo::models {

struct ModelPlan {
    // "--engine", engine, "--model", model, "--agent", "orchestrator".
    std::vector<std::string> args;
    // The model the local engine must have installed (local engine only).
    std::optional<std::string> model;
    // (engine name, host) of a custom server with a non-empty host.
    std::optional<std::pair<std::string, std::string>> custom_server;
    bool local_engine = true;

    bool operator==(const ModelPlan&) const = default;
};

ModelPlan orchestrator_args(const state::InferenceConfig& config, double ram_gb);

}  // namespace zefo::models
