/*
 * Parses the update server's JSON answer into a Manifest and picks the entry for this build.
 * parse_manifest reads with ordered_json, so platform keys and the stored document keep the order
 * received. It checks each field's type and accepts per-platform entries, a top-level url and
 * signature, or both. choose_platform then looks the build's keys up in the result. Every parse
 * error except a bad pub_date carries the deserialize prefix.
 */
#include "updater/manifest.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace zefo::updater {

namespace {

constexpr std::string_view kDeserialize = "failed to deserialize update response: ";

Expected<Manifest> bad(std::string detail) { return zefo::unexpected(std::string(kDeserialize) + detail); }

// Absent and null both give an empty optional; any other non-string value is an error naming the
// key.
Expected<std::optional<std::string>> optional_text(const nlohmann::ordered_json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return zefo::unexpected("invalid type for `" + std::string(key) + "`: expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

// Both fields must be present and must be strings; `where` names the object in the message.
Expected<PlatformEntry> entry_of(const nlohmann::ordered_json& value, const std::string& where) {
    if (!value.is_object()) return zefo::unexpected("invalid type for " + where + ": expected an object");
    auto url = value.find("url");
    auto sig = value.find("signature");
    if (url == value.end()) return zefo::unexpected("missing field `url` in " + where);
    if (sig == value.end()) return zefo::unexpected("missing field `signature` in " + where);
    if (!url->is_string() || !sig->is_string())
        return zefo::unexpected("invalid type in " + where + ": `url` and `signature` must be strings");
    return PlatformEntry{url->get<std::string>(), sig->get<std::string>()};
}

}  // namespace

Expected<Manifest> parse_manifest(std::string_view body) {
    auto read = parse_json<nlohmann::ordered_json>(body, kMaxManifestDepth);
    if (!read) return bad(read.error().message);
    nlohmann::ordered_json doc = std::move(*read);
    if (!doc.is_object()) return bad("expected a JSON object");
    Manifest m;
    auto version = doc.find("version");
    if (version == doc.end()) return bad("missing field `version`");
    if (!version->is_string()) return bad("invalid type for `version`: expected a string");
    auto parsed = parse_semver(version->get<std::string>());
    if (!parsed) return bad(parsed.error().message);
    m.version = std::move(*parsed);

    auto notes = optional_text(doc, "notes");
    if (!notes) return bad(notes.error().message);
    m.notes = std::move(*notes);

    auto date = optional_text(doc, "pub_date");
    if (!date) return bad(date.error().message);
    if (*date) {
        // The date's format is checked, but the text is kept unchanged.
        if (auto checked = check_rfc3339(**date); !checked)
            return zefo::fail("invalid value for `pub_date`: " + checked.error().message);
        m.pub_date = std::move(*date);
    }

    // A null `platforms` counts as absent. An empty object still sets has_platforms, which later
    // keeps the top-level pair from being chosen.
    if (auto p = doc.find("platforms"); p != doc.end() && !p->is_null()) {
        if (!p->is_object()) return bad("invalid type for `platforms`: expected an object");
        m.has_platforms = true;
        for (auto& [key, value] : p->items()) {
            auto entry = entry_of(value, quoted_name("platforms." + key));
            if (!entry) return bad(entry.error().message);
            m.platforms.emplace_back(key, std::move(*entry));
        }
    }
    // Either key alone triggers the entry check, so a `url` without a `signature` is an error
    // rather than ignored.
    if (doc.contains("url") || doc.contains("signature")) {
        auto entry = entry_of(doc, "the manifest");
        if (!entry) return bad(entry.error().message);
        m.top_level = std::move(*entry);
    }
    // Neither form being present is reported as the `platforms` field missing.
    if (!m.has_platforms && !m.top_level) return bad("missing field `platforms`");
    m.document = std::move(doc);
    return m;
}

Expected<std::pair<std::string, PlatformEntry>> choose_platform(const Manifest& manifest,
                                                               const std::vector<std::string>& keys) {
    // The top-level pair is used only when there is no `platforms` object. It is returned under
    // the first key, or under an empty name when keys is empty.
    if (!manifest.has_platforms && manifest.top_level) return std::pair(keys.empty() ? std::string() : keys.front(), *manifest.top_level);
    // Keys are tried in the caller's order, so the first key wins even when a later key appears
    // earlier in the manifest.
    for (const auto& key : keys)
        for (const auto& [name, entry] : manifest.platforms)
            if (name == key) return std::pair(name, entry);
    std::string first = keys.empty() ? std::string() : keys.front();
    std::string text = "the platform " + quoted_name(first) + " was not found in the response `platforms` object";
    // With keys {"a", "b", "c"}, the text names a first, then adds ", nor were any of: " followed
    // by b and c separated by commas.
    if (keys.size() > 1) {
        text += ", nor were any of: ";
        for (std::size_t i = 1; i < keys.size(); ++i) text += (i > 1 ? ", " : "") + quoted_name(keys[i]);
    }
    return zefo::unexpected(std::move(text));
}

}  // namespace zefo::updater
