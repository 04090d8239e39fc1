/*
 * Locates the model engine's program, and writes a note to stderr when a copy beside the
 * application lacks its llama-server helper. find_executable tries the application folder first,
 * then the fixed candidates, then the search path, and falls back to the bare name. The filesystem
 * helpers take an error_code, so a probe that fails only counts as absent and never throws.
 */
#include "services/executable_lookup.hpp"

#include <cstdio>
#include <system_error>

#include "base/text.hpp"
#include "platform/os.hpp"
#include "state/data_home.hpp"

namespace fs = std::filesystem;

namespace zefo::services {

namespace {

bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_file(const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::status(p, ec);
    // A directory with the program's name does not count here, unlike with entry_exists, which the
    // later steps use; a stat error also counts as not a file.
    return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string as_text(const fs::path& p) { return utf8_lossy(p.native()); }

// Paths compared component by component, ignoring empty components (a
// trailing separator) .
bool same_folder(const fs::path& a, const fs::path& b) {
    // Empty components are skipped, so /a/b/ and /a/b compare equal: iterating a path with a
    // trailing separator yields an empty final name.
    auto next = [](fs::path::const_iterator it, fs::path::const_iterator end) {
        while (it != end && it->empty()) ++it;
        return it;
    };
    auto ia = next(a.begin(), a.end());
    auto ib = next(b.begin(), b.end());
    while (ia != a.end() && ib != b.end()) {
        if (*ia != *ib) return false;
        ia = next(++ia, a.end());
        ib = next(++ib, b.end());
    }
    return ia == a.end() && ib == b.end();
}

}  // namespace

std::vector<std::string> executable_candidates(const std::string& name, const std::string& home) {
    std::vector<std::string> list;
    if (!home.empty()) list.push_back((fs::path(home) / ".local" / "bin" / name).string());
    list.push_back("/usr/local/bin/" + name);
    list.push_back("/usr/bin/" + name);
    return list;
}

std::string find_executable(const std::string& name) {
    const fs::path app_dir = platform::executable_dir();
    if (!app_dir.empty()) {
        const fs::path beside = app_dir / name;
        if (is_file(beside)) return as_text(beside);
    }
    for (const std::string& candidate : executable_candidates(name, state::home_dir()))
        if (entry_exists(candidate)) return candidate;
    if (std::optional<fs::path> found = platform::find_in_search_path(name); found && entry_exists(*found))
        return as_text(*found);
    return name;
}

bool check_llama_server_in(const std::string& exe, const fs::path& app_dir) {
    if (exe.empty()) return false;
    const fs::path folder = fs::path(exe).parent_path();
    // A relative exe such as "ollama" has an empty parent and gives false; the folder must equal
    // app_dir exactly, not merely lie below it.
    if (folder.empty() || app_dir.empty()) return false;
    if (!same_folder(folder, app_dir)) return false;
    if (is_file(folder / "lib" / "ollama" / "llama-server")) return false;
    if (is_file(folder / ".." / "lib" / "ollama" / "llama-server")) return false;
    std::fprintf(stderr, "[zefo] Ollama sem llama-server ao lado do app (%s).\n", as_text(folder).c_str());
    return true;
}

bool check_llama_server(const std::string& exe) { return check_llama_server_in(exe, platform::executable_dir()); }

}  // namespace zefo::services
