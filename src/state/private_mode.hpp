// Private mode and the key of the bearer header towards the local backend.
//
// Private mode: the shell ships its own backend (found in the resource
// folder) and the user configured no key; the shell then makes a key of its
// own for the process and hands it to the backend it starts.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

namespace zefo::state {

// Process-wide set-once cell with the shell's resource folder. The setup hook
// stores the path resolver's folder once; later offers are discarded.
class ResourceDirCell {
public:
    // True when this call stored the folder (the cell was empty).
    bool set(std::filesystem::path dir);
    std::optional<std::filesystem::path> get() const;
    // Tests only: empties the cell again, so a test program's cases do not
    // depend on which ran first. Not while another thread reads the cell.
    void reset_for_testing();

private:
    std::atomic<const std::filesystem::path*> value_{nullptr};
};
ResourceDirCell& resource_dir_cell();

// <resource folder>/backend/zefo-backend when that names an existing
// non-folder entry; none otherwise (tested at every call).
std::optional<std::filesystem::path> installed_backend_path();
// The same for a given resource folder.
std::optional<std::filesystem::path> installed_backend_path_in(const std::filesystem::path& resource_dir);

// Installed backend present and no configured key (read_api_key empty).
// Computed at the first call and fixed for the process.
bool private_mode();
// Tests only: forgets the fixed value, so the next private_mode() computes it
// again.
void reset_private_mode_for_testing();
// The computation behind private_mode(), run afresh.
bool init_private_mode();

// 64 lower-case hex digits from 32 random bytes, made at the first call and
// kept in memory for the process; never written anywhere.
const std::string& generated_api_key();
// A fresh key of the same form.
std::string generate_api_key();

// The key of the bearer header towards the local backend: the generated key
// in private mode, else read_api_key() afresh.
std::string cached_api_key();

}  // namespace zefo::state
