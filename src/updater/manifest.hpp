// The update manifest the update server answers with, and the choice of the
// entry for this build's target.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "updater/minisign.hpp"
#include "updater/version.hpp"

namespace zefo::updater {

struct PlatformEntry {
    std::string url;
    std::string signature;
};

struct Manifest {
    SemVer version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<PlatformEntry> top_level;                    // `url` + `signature` at the top
    std::vector<std::pair<std::string, PlatformEntry>> platforms;  // in the order received
    bool has_platforms = false;
    nlohmann::ordered_json document;  // the manifest as received, keys in their order
};

// A manifest is three levels deep (platforms, then an entry); deeper text is
// refused before any value is built.
inline constexpr std::size_t kMaxManifestDepth = 64;

// Reads the body. Errors: "failed to deserialize update response: <detail>"
// (a nesting deeper than kMaxManifestDepth among them) or "invalid value for
// `pub_date`: <detail>".
Expected<Manifest> parse_manifest(std::string_view body);

// The entry for the first of `keys` found (the top-level pair when the
// manifest has no `platforms`); otherwise the platform-not-found text.
Expected<std::pair<std::string, PlatformEntry>> choose_platform(const Manifest& manifest,
                                                               const std::vector<std::string>& keys);

}  // namespace zefo::updater
