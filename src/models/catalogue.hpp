// The chat models the shell knows, the automatic choice by installed memory,
// lookups in the model engine's list of installed models and the free-space
// test before a download.
//
// Everything here is a pure function except models_disk_free(), which asks
// the operating system for the free space of one volume.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zefo::models {

struct CatalogueModel {
    std::string_view tag;  // the name the model engine knows
    double size_gb;        // download size
    double min_ram_gb;     // smallest installed memory that runs it
};

// Ordered by rank (0..6), rising with size.
inline constexpr std::array<CatalogueModel, 7> model_catalogue = {{
    {"qwen3.5:0.8b", 1.0, 4.0},
    {"qwen3.5:2b", 2.7, 6.0},
    {"qwen3.5:4b", 3.4, 8.0},
    {"qwen3.5:9b", 6.6, 12.0},
    {"qwen3.5:27b", 17.0, 24.0},
    {"qwen3.5:35b", 24.0, 32.0},
    {"qwen3.5:122b", 81.0, 96.0},
}};

// Used when no catalogue row fits the memory, and the download's last resort.
inline constexpr std::string_view kFallbackModel = "qwen3:0.6b";
// The largest model the shell ever picks by itself.
inline constexpr std::string_view kAutomaticCap = "qwen3.5:9b";

// The sentence that tells the user how to restart the shell.
inline constexpr std::string_view kRestartHint =
    "Saia do Zefo pelo ícone dele (Sair do Zefo) e abra de novo";

// Equal bytes, or one is the other followed by ":latest". Case matters.
bool same_model_tag(std::string_view a, std::string_view b);

// Rank 0..6 of the first catalogue row matching `tag`, or none.
std::optional<std::size_t> model_rank(std::string_view tag);

// Tags of every row whose min_ram_gb <= ram, in table order (NaN fits none).
std::vector<std::string> models_fitting_ram(double ram);

// True for a model the shell chooses itself: absent, blank, the fallback
// model, or a catalogue model ranked above the cap.
bool is_automatic_model(const std::optional<std::string>& configured);

// The model for `ram_gb` of installed memory: the second largest row that
// fits the rounded-up memory, capped at qwen3.5:9b; the fallback model when
// nothing fits.
std::string choose_automatic_model(double ram_gb);

// The largest fitting (and not above the cap) catalogue model that is
// installed, as the engine spells it.
std::optional<std::string> best_installed_model(const std::vector<std::string>& installed,
                                                double ram_gb);

// The installed name matching `wanted`, else first_chat_model(installed).
std::optional<std::string> find_installed_model(std::string_view wanted,
                                                const std::vector<std::string>& installed);

// The installed name matching `wanted` only.
std::optional<std::string> find_model_in_list(const std::vector<std::string>& installed,
                                              std::string_view wanted);

// The first non-blank name that is not an embedding/rerank model, else the
// first non-blank name.
std::optional<std::string> first_chat_model(const std::vector<std::string>& installed);

// The name (A-Z lower-cased) contains "embed", "rerank", "minilm", "bge-",
// "bge_", "e5-" or "e5_".
bool is_embedding_model(std::string_view name);

// An automatic choice is written into inference.json only when the model
// found is the one that was wanted.
bool should_persist_model(const std::optional<std::string>& configured, std::string_view wanted,
                          std::string_view found);

// Whole GB of free space a download of `tag` needs; none for unknown tags
// (exact, case-sensitive match).
std::optional<std::uint64_t> disk_need_gb(std::string_view tag);

// The user-facing refusal when the free space is known and below the need.
std::optional<std::string> disk_space_message(std::string_view tag,
                                              std::optional<std::uint64_t> free_gb);

// Whole GB (rounded down) free on the volume of $OLLAMA_MODELS when that is
// an existing folder, else of the user's profile folder ($HOME, then
// $USERPROFILE); none when no folder is known or the query fails.
std::optional<std::uint64_t> models_disk_free();
// Whole GB rounded down of a byte count.
std::uint64_t bytes_to_whole_gb(std::uint64_t bytes);

}  // namespace zefo::models
