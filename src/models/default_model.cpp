/*
 * Sets up the default model in the background and records progress and the outcome in the shared
 * setup status. ensure_default_model first runs the disk check and pulls the wanted model. On
 * failure it takes the best installed catalogue model or any chat model. After that it uses an
 * installed fallback model, or pulls one unless the disk check refused. A chosen model is written
 * back to the config only by should_persist_model. spawn_model_download_once keeps at most one
 * such task running at a time.
 */
#include "models/default_model.hpp"

#include <atomic>
#include <cstdio>
#include <optional>
#include <fmt/format.h>

#include "base/text.hpp"
#include "models/catalogue.hpp"

namespace zefo::models {

namespace {

// Set only by spawn_model_download_once; calling ensure_default_model directly leaves it
// untouched.
std::atomic<bool> g_model_task_running{false};

// Clears the running flag when the task ends, however it ends.
struct RunningFlagReset {
    ~RunningFlagReset() { g_model_task_running.store(false); }
};

rt::Task<void> download_task(std::string model, state::InferenceConfig config, double ram_gb,
                             state::SharedSetupStatus status, PullOptions options) {
    // Declared before the await, so its destructor clears the flag when ensure_default_model
    // finishes or throws.
    RunningFlagReset reset;
    co_await ensure_default_model(std::move(model), std::move(config), ram_gb, std::move(status),
                                  std::move(options));
}

std::string fallback_failure_text(const std::string& pull_error) {
    std::string text = fmt::format("Não foi possível baixar o modelo de IA. Confira a internet. {} para ele tentar outra vez.",
                            kRestartHint);
    const auto detail = trim_unicode_ws(pull_error);
    if (!detail.empty()) {
        text += "\n\nDetalhes técnicos:\n";
        text += detail;
    }
    return text;
}

}  // namespace

bool model_task_running() { return g_model_task_running.load(); }

void spawn_model_download_once(std::string model, state::InferenceConfig config, double ram_gb,
                               state::SharedSetupStatus status, PullOptions options) {
    // exchange returns the old value, so a call made while a task is running returns without
    // spawning a second one.
    if (g_model_task_running.exchange(true)) return;
    rt::spawn(download_task(std::move(model), std::move(config), ram_gb, std::move(status), std::move(options)));
}

rt::Task<void> ensure_default_model(std::string model, state::InferenceConfig config, double ram_gb,
                                    state::SharedSetupStatus status, PullOptions options) {
    {
        // Publishes the wanted model as not ready and clears any earlier error before the slow
        // steps begin.
        auto s = co_await status.lock();
        s->model = model;
        s->model_ready = false;
        s->download_error.reset();
    }

    // When the free space is unknown, disk_space_message yields none and the pull goes ahead.
    const std::optional<std::uint64_t> free = co_await options.free_gb();
    const auto space_message = disk_space_message(model, free);
    std::optional<std::string> chosen;
    std::optional<std::string> failure;

    if (!space_message) {
        auto pulled = co_await pull_model_with_progress(model, status, options);
        if (pulled) {
            chosen = model;
        } else {
            failure = pulled.error().message;
        }
    } else {
        failure = *space_message;
    }

    if (!chosen) {
        // failure is always set here, because each branch that leaves chosen empty fills it.
        std::fprintf(stderr, "Warning: failed to pull %s: %s\n", model.c_str(), failure->c_str());
        const auto installed = co_await list_installed_models(options.port);
        // Lists the installed models again after the failed pull; a partial pull is not treated as
        // a choice.
        chosen = best_installed_model(installed, ram_gb);
        if (!chosen) chosen = first_chat_model(installed);
    }

    if (!chosen) {
        const auto again = co_await list_installed_models(options.port);
        if (find_model_in_list(again, kFallbackModel)) {
            chosen = std::string(kFallbackModel);
        } else if (space_message) {
            failure = *space_message;
        } else {
            std::string fallback(kFallbackModel);
            auto pulled = co_await pull_model_with_progress(std::move(fallback), status, options);
            if (pulled) {
                chosen = std::string(kFallbackModel);
            } else {
                failure = fallback_failure_text(pulled.error().message);
            }
        }
    }

    if (chosen) {
        // Saves only when the config was automatic and the chosen model is the wanted one
        // (":latest" tolerated). A fallback or a different installed model is shown in the status
        // but not written to the config.
        if (should_persist_model(config.model, model, *chosen)) {
            auto saved = config;
            saved.model = *chosen;
            auto save = [saved] { return state::save_inference_config(saved); };
            (void)co_await rt::run_blocking(std::move(save));  // a failed save is not reported
        }
        auto s = co_await status.lock();
        s->model = *chosen;
        s->model_ready = true;
    } else {
        auto s = co_await status.lock();
        // On complete failure, model_ready stays false from the reset at the start.
        s->download_error = *failure;
    }
}

}  // namespace zefo::models
