/*
 * Turns the saved inference settings into the orchestrator's command-line arguments, and tells the
 * start-up sequence whether a local engine model must be present.
 */
#include "models/model_plan.hpp"

#include "models/catalogue.hpp"

namespace zefo::models {

ModelPlan orchestrator_args(const state::InferenceConfig& config, double ram_gb) {
    ModelPlan plan;
    // A custom source defaults to engine "lmstudio" and an empty model. It leaves plan.model unset
    // and records the server only when a non-empty host is set.
    if (config.kind == state::InferenceKind::Custom) {
        std::string engine = config.engine.value_or("lmstudio");
        std::string model = config.model.value_or("");
        if (config.host && !config.host->empty()) plan.custom_server.emplace(engine, *config.host);
        plan.args = {"--engine", std::move(engine), "--model", std::move(model), "--agent", "orchestrator"};
        plan.local_engine = false;
        return plan;
    }
    // Automatic settings pick a model from the RAM size; otherwise the configured model is used as
    // is.
    std::string model = is_automatic_model(config.model) ? choose_automatic_model(ram_gb) : *config.model;
    plan.args = {"--engine", "ollama", "--model", model, "--agent", "orchestrator"};
    plan.model = std::move(model);
    plan.local_engine = true;
    return plan;
}

}  // namespace zefo::models
