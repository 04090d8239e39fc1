#pragma once
// Names and places of the WhatsApp page's downloads, and the record of the
// downloads in progress.
//
// A download lands in the user's Downloads folder under the name the page
// proposed, made safe (the page's names are untrusted) and made free: an
// existing file is never replaced; "invoice.pdf" becomes "invoice (1).pdf",
// then "invoice (2).pdf"; "photo.tar.gz" becomes "photo.tar (1).gz",
// "arquivo" "arquivo (1)", ".profile" ".profile (1)".

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zefo::whatsapp {

// The name for a download without a usable name of its own.
inline constexpr std::string_view kFallbackName = "arquivo";

// A plain file name from the page's proposal: only its last component;
// control characters (C0, DEL, C1) and backslashes become "_"; invalid UTF-8
// is repaired; "", "." and ".." become "arquivo";
// names longer than 200 bytes are cut (keeping a short extension) so a
// numbered variant still fits the file system's name limit.
std::string safe_download_name(std::string_view proposed);

// `folder`/`name` when nothing exists there, else the first free
// "{stem} ({n}){suffix}" for n = 1, 2, ... The name is reserved: the file is
// created empty and exclusively, so downloads that start at the same moment
// never get the same name (the download then writes over its reservation).
std::filesystem::path unique_download_path(const std::filesystem::path& folder, std::string_view name);

// The downloads in progress: each download's address mapped to the path
// chosen for it. Thread-safe; the lock is held only for one insertion or
// removal.
class DownloadMap {
public:
    explicit DownloadMap(std::optional<std::filesystem::path> folder) : folder_(std::move(folder)) {}

    const std::optional<std::filesystem::path>& folder() const { return folder_; }

    // A download was requested with the engine's proposed destination: the
    // destination to use, recorded under `url`: a free, safe name in the
    // Downloads folder (in the proposal's folder when that is unknown).
    std::filesystem::path requested(const std::string& url, const std::filesystem::path& proposed);

    // A download ended: the file to open, or nothing when it failed or no
    // path is known. The entry of `url` is removed in every case, and so is
    // the empty reservation of a failed one.
    std::optional<std::filesystem::path> finished(const std::string& url,
                                                  const std::optional<std::filesystem::path>& path, bool success);

    std::size_t size() const;

private:
    std::optional<std::filesystem::path> folder_;
    mutable std::mutex mu_;
    std::map<std::string, std::filesystem::path> paths_;
};

}  // namespace zefo::whatsapp
