// The backend port, private mode, the backend key and the port tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zefo::services {

inline constexpr std::uint16_t kFirstBackendPort = 8000;
inline constexpr std::uint16_t kLastBackendPort = 8019;
inline constexpr std::chrono::milliseconds kPortConnectTimeout{250};

// The port of the local backend on 127.0.0.1 (starts at 8000). Read it with
// backend_port().load(); the setup hook may store into it directly.
std::atomic<std::uint16_t>& backend_port();

// Exchanges the port; when it changed, runs the port-change listener once on
// a new detached thread (the widget pushes the new address into its page).
void set_backend_port(std::uint16_t port);

// The action run after each change of the port (refresh_widget_accent of the
// widget). Set once by the application shell; none = nothing runs.
void set_port_change_listener(std::function<void()> listener);

// A listening bind on 127.0.0.1:port (no address reuse) must succeed and a
// connect within `connect_timeout` must fail. Blocks the calling thread.
bool port_is_free(std::uint16_t port, std::chrono::milliseconds connect_timeout = kPortConnectTimeout);

// Lowest free port of 8000..8019, or none.
std::optional<std::uint16_t> find_free_port();
// Scan of an arbitrary inclusive range, skipping the ports in `excluded`
// untested (the one above uses 8000..8019).
std::optional<std::uint16_t> find_free_port_in(std::uint16_t first, std::uint16_t last,
                                               const std::vector<std::uint16_t>& excluded = {});

// Empty on success; otherwise the user-facing text "Port {} is not
// available: {}. Stop the process using that port or change the Zefo port,
// then relaunch.\n\nTo identify it:\n  netstat -ano | findstr :{}".
std::optional<std::string> check_port_bindable(std::uint16_t port);

// The backend's error output says its address was in use.
bool is_address_in_use_output(std::string_view text);

// Process-wide set-once cell with the shell's resource folder. The setup hook
// stores the path resolver's folder once; later offers are discarded.
class ResourceDirCell {
public:
    // True when this call stored the folder (the cell was empty).
    bool set(std::filesystem::path dir);
    std::optional<std::filesystem::path> get() const;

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

// "http://127.0.0.1:<port>".
std::string local_backend_base(std::uint16_t port);

}  // namespace zefo::services
