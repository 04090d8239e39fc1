#include "whatsapp/downloads.hpp"

#include "base/text.hpp"
#include "platform/private_file.hpp"

namespace zefo::whatsapp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxNameBytes = 200;

// Reserves `path` by creating it empty and exclusively; false when anything,
// even a broken link, is there already. A folder that cannot be written
// counts as free: the engine then reports the download's failure.
bool reserved(const fs::path& path) {
    auto made = platform::create_new_empty_file(path);
    return !made || *made;
}

// Cuts UTF-8 text to at most `bytes` bytes without splitting a character.
std::string cut_utf8(std::string_view text, std::size_t bytes) {
    if (text.size() <= bytes) return std::string(text);
    std::size_t end = bytes;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return std::string(text.substr(0, end));
}

}  // namespace

std::string safe_download_name(std::string_view proposed) {
    std::string name = utf8_lossy(proposed);
    const auto slash = name.find_last_of('/');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    std::string clean;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        // C1 controls are U+0080..U+009F, written C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0) {
            clean += '_';
            ++i;
        } else if (c < 0x20 || c == 0x7F || c == '\\') {
            clean += '_';
        } else {
            clean += char(c);
        }
    }
    if (clean.empty() || clean == "." || clean == "..") return std::string(kFallbackName);
    if (clean.size() > kMaxNameBytes) {
        const auto dot = clean.rfind('.');
        const bool short_ext = dot != std::string::npos && dot > 0 && clean.size() - dot <= 16;
        const std::string ext = short_ext ? clean.substr(dot) : std::string();
        clean = cut_utf8(clean.substr(0, short_ext ? dot : clean.size()), kMaxNameBytes - ext.size()) + ext;
    }
    return clean;
}

fs::path unique_download_path(const fs::path& folder, std::string_view name) {
    fs::path first = folder / fs::path(std::string(name));
    if (reserved(first)) return first;
    // The extension follows the last "."; a name whose only "." leads has
    // none, and a name ending in "." has an empty one (suffix ".").
    std::string text(name);
    std::string stem = text, suffix;
    const auto dot = text.rfind('.');
    if (dot != std::string::npos && dot > 0) {
        stem = text.substr(0, dot);
        suffix = text.substr(dot);
    }
    stem = utf8_lossy(stem);
    suffix = utf8_lossy(suffix);
    for (unsigned long long n = 1;; ++n) {
        fs::path candidate = folder / fs::path(stem + " (" + std::to_string(n) + ")" + suffix);
        if (reserved(candidate)) return candidate;
    }
}

fs::path DownloadMap::requested(const std::string& url, const fs::path& proposed) {
    // Without a known Downloads folder the engine's proposed folder is used,
    // with the same safe, free name: the page's name is never trusted.
    const std::string proposed_name = proposed.has_filename() ? proposed.filename().string() : std::string();
    const fs::path folder = folder_ ? *folder_ : proposed.parent_path();
    const fs::path destination = unique_download_path(folder, safe_download_name(proposed_name));
    std::lock_guard lk(mu_);
    paths_[url] = destination;
    return destination;
}

std::optional<fs::path> DownloadMap::finished(const std::string& url, const std::optional<fs::path>& path,
                                              bool success) {
    std::optional<fs::path> recorded;
    {
        std::lock_guard lk(mu_);
        auto it = paths_.find(url);
        if (it != paths_.end()) {
            recorded = it->second;
            paths_.erase(it);
        }
    }
    if (!success) {
        // The name reserved for it goes again, unless the engine wrote there.
        if (recorded) platform::remove_if_empty(*recorded);
        return std::nullopt;
    }
    return path ? path : recorded;
}

std::size_t DownloadMap::size() const {
    std::lock_guard lk(mu_);
    return paths_.size();
}

}  // namespace zefo::whatsapp
