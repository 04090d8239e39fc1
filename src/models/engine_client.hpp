// The model engine's HTTP API on the loopback address: the installed list and
// the delete command. Every call builds its own request with its own limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"
#include "runtime/runtime.hpp"

namespace zefo::models {

// The model engine's answers (the installed list, pull progress lines) are a
// few levels deep; deeper text is not read.
inline constexpr std::size_t kMaxEngineAnswerDepth = 64;

inline constexpr std::uint16_t kEnginePort = 11434;
inline constexpr std::chrono::milliseconds kListTimeout{5000};
inline constexpr std::chrono::milliseconds kDeleteTimeout{30000};

// "http://127.0.0.1:<port>".
std::string engine_base_url(std::uint16_t port = kEnginePort);

// The names in the elements of a /api/tags reply's `models` array: `name`,
// or `model` when `name` is absent; only non-blank strings, kept as received.
std::vector<std::string> installed_model_names(const nlohmann::json& items);

// The engine's installed models, in the reply's order. Any failure (no
// engine, time-out, a body that is not the expected JSON) gives an empty list.
rt::Task<std::vector<std::string>> list_installed_models(std::uint16_t port = kEnginePort,
                                                         std::chrono::milliseconds timeout = kListTimeout);

// Body of the command `delete_ollama_model`: the answer
// {"model":<name>,"status":"deleted"}, or "Delete failed: {}" /
// "Delete returned status {}".
rt::Task<Expected<nlohmann::ordered_json>> delete_ollama_model(
    std::string model_name, std::uint16_t port = kEnginePort,
    std::chrono::milliseconds timeout = kDeleteTimeout);

}  // namespace zefo::models
