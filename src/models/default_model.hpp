// The background download of the chat model that the start-up sequence
// wants, with its fallbacks: an installed model, then the small fallback
// model. At most one such task runs at a time.
#pragma once

#include <string>

#include "models/pull.hpp"
#include "state/inference_config.hpp"
#include "state/setup_status.hpp"

namespace zefo::models {

// True while a download task runs (set by spawn_model_download_once, cleared
// by the task at its very end).
bool model_task_running();

// Starts ensure_default_model as a detached task unless one is running
// already (then the arguments are dropped). Returns at once.
void spawn_model_download_once(std::string model, state::InferenceConfig config, double ram_gb,
                               state::SharedSetupStatus status, PullOptions options = {});

// The task body: announces `model`, tests the free space, downloads it with
// progress; when that fails takes the best installed model, then
// "qwen3:0.6b" (installed, or downloaded). Ends with `model` and
// `model_ready` in the record, or with `download_error`. An automatic choice
// that worked out is written into inference.json. Does not clear the running
// flag (spawn_model_download_once's task does).
rt::Task<void> ensure_default_model(std::string model, state::InferenceConfig config, double ram_gb,
                                    state::SharedSetupStatus status, PullOptions options = {});

}  // namespace zefo::models
