// The inference-source commands: the stored choice as JSON, and a new choice
// checked, its custom server's API key moved to the key store, and written to
// inference.json. Storing restarts nothing: the start-up sequence reads the
// file at its next run.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "runtime/runtime.hpp"

namespace zefo::bridge {

// {"kind":…, then "model", "host", "engine" when present}. Never fails.
nlohmann::ordered_json inference_source_json();

struct InferenceSourceChoice {
    std::string kind;  // "ollama" or "custom", exact
    std::optional<std::string> model, host, engine, api_key;
};

// Errors, in the order they are checked: "Unknown inference source kind: {}"
// (the kind as a quoted, escaped JSON string),
// "A server URL is required for a custom endpoint.", "A model name is required
// for a custom endpoint.", "Could not store the API key: {}", "Failed to save
// inference config: {}".
rt::Task<Expected<void>> set_inference_source(InferenceSourceChoice choice);

}  // namespace zefo::bridge
