// Pulling a model into the model engine: the background pull that publishes
// its progress into SetupStatus, and the interface's pull command.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/expected.hpp"
#include "models/engine_client.hpp"
#include "models/pull_progress.hpp"
#include "runtime/runtime.hpp"
#include "state/setup_status.hpp"

namespace zefo::models {

inline constexpr std::chrono::milliseconds kPullConnectTimeout{10000};

struct PullOptions {
    std::uint16_t port = kEnginePort;
    std::chrono::milliseconds connect_timeout = kPullConnectTimeout;
    // Read time-out of the reply, stall limit of the byte counts, and the
    // number in the stall message.
    std::chrono::milliseconds stall_limit = kPullStallLimit;
    std::chrono::milliseconds publish_gate = kPublishGate;
    std::chrono::milliseconds eta_warm_up = kEtaWarmUp;
    // Free space for the disk test (whole GB); models_disk_free by default.
    std::function<std::optional<std::uint64_t>()> disk_free;

    // Asked off the runtime's threads: the file system may be slow to answer.
    rt::Task<std::optional<std::uint64_t>> free_gb() const;
};

// Sends the pull request and follows the stream to its end. `on_progress`
// gets the summed byte counts at each progress line.
rt::Task<Expected<void>> run_pull_stream(std::string model, const PullOptions& options,
                                      PullStream::ProgressFn on_progress);

// The background pull: resets the download fields of `status`, follows the
// stream publishing (done, total, time left) at most every 250 ms and only
// when the record's lock is free at that moment, and resets the fields again
// at the end, whatever the outcome.
rt::Task<Expected<void>> pull_model_with_progress(std::string model, state::SharedSetupStatus status,
                                               PullOptions options = {});

// Body of the command `pull_ollama_model`: the disk test, then the pull
// without any progress publication. The answer {"model":<name>,"status":"ok"},
// or the disk message, or "Failed to pull {}: {}".
rt::Task<Expected<nlohmann::ordered_json>> pull_ollama_model(std::string model_name, PullOptions options = {});

}  // namespace zefo::models
