// The inference source the user chose, kept in inference.json in the data home.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace zefo::state {

enum class InferenceKind { Ollama, Custom };

// "ollama" / "custom".
std::string_view inference_kind_name(InferenceKind kind);

struct InferenceConfig {
    InferenceKind kind = InferenceKind::Ollama;
    std::optional<std::string> model;   // absent = automatic choice by memory
    std::optional<std::string> host;    // address of a custom server
    std::optional<std::string> engine;  // engine name of a custom server

    bool operator==(const InferenceConfig&) const = default;
};

// The record in the data home's inference.json; the default record when the
// file is missing or unusable. Never fails, reports nothing.
InferenceConfig load_inference_config();

// The lenient JSON reader: object or array form; nothing when invalid.
std::optional<InferenceConfig> read_inference_config_json(std::string_view text);

// Writes inference.json (data home created first). Error text:
// "Failed to save inference config: {}".
Expected<void> save_inference_config(const InferenceConfig& config);

// The file's text: one field per line, two-blank indent, final line break.
std::string format_inference_config_file(const InferenceConfig& config);

// The record as JSON (the reply of get_inference_source): "kind", then
// "model", "host", "engine" when present.
nlohmann::ordered_json serialize_inference_config(const InferenceConfig& config);

}  // namespace zefo::state
