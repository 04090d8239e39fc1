/*
 * Compares model tags, ranks them against the fixed catalogue, and picks models by installed
 * memory and by what the engine reports as installed. Tags are matched exactly or with one
 * trailing ":latest", so the engine's spelling can differ from the catalogue's. The rank of
 * kAutomaticCap bounds every automatic choice. Only models_disk_free reads the environment and the
 * file system; everything else depends only on its arguments and the constant table.
 */
#include "models/catalogue.hpp"

#include <cmath>
#include <filesystem>
#include <string>
#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/os.hpp"

namespace zefo::models {

namespace {

constexpr std::string_view kLatest = ":latest";

bool is_blank(std::string_view s) { return trim_unicode_ws(s).empty(); }

// kAutomaticCap is a row of the table (index 3), so the optional always holds a value and this
// returns 3.
std::size_t cap_rank() { return *model_rank(kAutomaticCap); }

}  // namespace

bool same_model_tag(std::string_view a, std::string_view b) {
    if (a == b) return true;
    auto is_with_latest = [](std::string_view longer, std::string_view shorter) {
        // The exact length test means the extra text is exactly ":latest", so "x:latest:latest"
        // does not match "x" and neither does "xXlatest".
        return longer.size() == shorter.size() + kLatest.size() && longer.starts_with(shorter) &&
               longer.ends_with(kLatest);
    };
    return is_with_latest(a, b) || is_with_latest(b, a);
}

std::optional<std::size_t> model_rank(std::string_view tag) {
    // Linear scan; the first matching row wins, so a ":latest" form gets the same rank as the bare
    // tag.
    for (std::size_t i = 0; i < model_catalogue.size(); ++i) {
        if (same_model_tag(model_catalogue[i].tag, tag)) return i;
    }
    return std::nullopt;
}

std::vector<std::string> models_fitting_ram(double ram) {
    std::vector<std::string> out;
    for (const auto& row : model_catalogue) {
        // The comparison is false for NaN, so NaN memory fits no row and callers fall back to
        // kFallbackModel.
        if (row.min_ram_gb <= ram) out.emplace_back(row.tag);  // false for NaN
    }
    return out;
}

bool is_automatic_model(const std::optional<std::string>& configured) {
    if (!configured) return true;
    const auto trimmed = trim_unicode_ws(*configured);
    if (trimmed.empty()) return true;
    // The fallback model, with or without ":latest" and surrounding spaces, counts as automatic
    // and may be replaced by a catalogue choice.
    if (same_model_tag(trimmed, kFallbackModel)) return true;
    const auto rank = model_rank(trimmed);
    // A tag outside the catalogue, such as "llama3.2", has no rank and stays the user's choice.
    // Only ranks 4 to 6 (27b, 35b, 122b) count as automatic.
    return rank && *rank > cap_rank();
}

std::string choose_automatic_model(double ram_gb) {
    // Rounding up lets memory reported just under a nominal size fit: 3.8 GB becomes 4 and fits
    // 0.8b. For 7.8, 8 fits ranks 0 to 2, so the second largest is 2b. For 127.8, all seven fit,
    // so 35b is picked and then capped to 9b.
    const auto fitting = models_fitting_ram(std::ceil(ram_gb));
    if (fitting.empty()) return std::string(kFallbackModel);
    std::string pick = fitting.size() == 1 ? fitting[0] : fitting[fitting.size() - 2];
    const auto rank = model_rank(pick);
    if (rank && *rank > cap_rank()) return std::string(kAutomaticCap);
    return pick;
}

std::optional<std::string> best_installed_model(const std::vector<std::string>& installed,
                                                double ram_gb) {
    const auto fitting = models_fitting_ram(std::ceil(ram_gb));
    // Walks from the largest fitting row down and skips rows above the cap. It returns the
    // installed name as the engine spells it, for example "qwen3.5:9b:latest" with 15.8 GB of
    // memory.
    for (auto it = fitting.rbegin(); it != fitting.rend(); ++it) {
        const auto rank = model_rank(*it);
        if (rank && *rank > cap_rank()) continue;
        for (const auto& name : installed) {
            if (same_model_tag(name, *it)) return name;
        }
    }
    return std::nullopt;
}

std::optional<std::string> find_model_in_list(const std::vector<std::string>& installed,
                                              std::string_view wanted) {
    for (const auto& name : installed) {
        if (same_model_tag(name, wanted)) return name;
    }
    return std::nullopt;
}

std::optional<std::string> find_installed_model(std::string_view wanted,
                                                const std::vector<std::string>& installed) {
    if (auto found = find_model_in_list(installed, wanted)) return found;
    return first_chat_model(installed);
}

bool is_embedding_model(std::string_view name) {
    // Only ASCII A-Z are lowered; other bytes, including non-ASCII letters, stay as they are.
    std::string lower(name);
    for (auto& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // The needles need their separator, so a bare "bge" or "e5" is not treated as an embedding
    // model.
    for (std::string_view needle : {"embed", "embedding", "rerank", "minilm", "bge-", "bge_", "e5-", "e5_"}) {
        if (lower.find(needle) != std::string::npos) return true;
    }
    return false;
}

std::optional<std::string> first_chat_model(const std::vector<std::string>& installed) {
    for (const auto& name : installed) {
        if (!is_blank(name) && !is_embedding_model(name)) return name;
    }
    // The second pass accepts embedding models when the list holds nothing else, so {"BGE-M3"}
    // still yields a name.
    for (const auto& name : installed) {
        if (!is_blank(name)) return name;
    }
    return std::nullopt;
}

bool should_persist_model(const std::optional<std::string>& configured, std::string_view wanted,
                          std::string_view found) {
    return is_automatic_model(configured) && same_model_tag(found, wanted);
}

std::optional<std::uint64_t> disk_need_gb(std::string_view tag) {
    // Exact match only, so a ":latest" tag gets no need. A row needs its size plus 2 GB, rounded
    // up: 6.6 + 2 = 8.6 becomes 9 for 9b.
    if (tag == kFallbackModel) return 3;
    for (const auto& row : model_catalogue) {
        if (row.tag == tag) return static_cast<std::uint64_t>(std::ceil(row.size_gb + 2.0));
    }
    return std::nullopt;
}

std::optional<std::string> disk_space_message(std::string_view tag,
                                              std::optional<std::uint64_t> free_gb) {
    const auto need = disk_need_gb(tag);
    if (!need || !free_gb) return std::nullopt;
    // Free space equal to the need is enough.
    if (*free_gb >= *need) return std::nullopt;
    return fmt::format(
        "Falta espaço no disco para baixar o cérebro do Zefo: ele precisa de {} GB livres e o "
        "computador tem {} GB. Libere espaço (Lixeira, Downloads, vídeos antigos) e depois: {}.",
        std::to_string(*need), std::to_string(*free_gb), kRestartHint);
}

std::uint64_t bytes_to_whole_gb(std::uint64_t bytes) {
    // Multiplies by 2^-30 and truncates: (11 << 30) - 1 bytes gives 10.99… and so 10.
    return static_cast<std::uint64_t>(static_cast<double>(bytes) * std::ldexp(1.0, -30));
}

std::optional<std::uint64_t> models_disk_free() {
    namespace fs = std::filesystem;
    std::optional<fs::path> folder;
    if (auto models = platform::env_var("OLLAMA_MODELS")) {
        std::error_code ec;
        // The error_code overload turns a failed check into "not a directory" without throwing,
        // and the search then falls back to the profile folder.
        if (!models->empty() && fs::is_directory(*models, ec)) folder = fs::path(*models);
    }
    if (!folder) {
        // A set but empty $HOME gives an empty path, which returns none below. $USERPROFILE is not
        // tried in that case.
        if (auto home = platform::env_var("HOME")) {
            folder = fs::path(*home);
        } else if (auto profile = platform::env_var("USERPROFILE")) {
            folder = fs::path(*profile);
        }
    }
    if (!folder || folder->empty()) return std::nullopt;
    const auto bytes = platform::disk_free_bytes(*folder);
    if (!bytes) return std::nullopt;
    return bytes_to_whole_gb(*bytes);
}

}  // namespace zefo::models
