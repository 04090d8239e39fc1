#include "services/ports.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "platform/loopback.hpp"
#include "platform/os.hpp"
#include "services/data_home.hpp"

namespace fs = std::filesystem;

namespace zefo::services {

namespace {

std::mutex listener_mutex;
std::function<void()>& listener_slot() {
    static std::function<void()> listener;
    return listener;
}

}  // namespace

std::atomic<std::uint16_t>& backend_port() {
    static std::atomic<std::uint16_t> port{kFirstBackendPort};
    return port;
}

void set_port_change_listener(std::function<void()> listener) {
    std::lock_guard lock(listener_mutex);
    listener_slot() = std::move(listener);
}

void set_backend_port(std::uint16_t port) {
    const std::uint16_t old = backend_port().exchange(port);
    if (old == port) return;
    std::function<void()> listener;
    {
        std::lock_guard lock(listener_mutex);
        listener = listener_slot();
    }
    if (!listener) return;
    try {
        std::thread(std::move(listener)).detach();
    } catch (const std::system_error& e) {
        // The port is already changed; only the page push is lost.
        std::fprintf(stderr, "Warning: could not start the widget refresh: %s\n", e.what());
    }
}

bool port_is_free(std::uint16_t port, std::chrono::milliseconds connect_timeout) {
    if (platform::try_bind_loopback(port)) return false;
    return !platform::loopback_accepts(port, connect_timeout);
}

std::optional<std::uint16_t> find_free_port_in(std::uint16_t first, std::uint16_t last,
                                               const std::vector<std::uint16_t>& excluded) {
    for (unsigned p = first; p <= last; ++p) {
        const auto port = static_cast<std::uint16_t>(p);
        if (std::find(excluded.begin(), excluded.end(), port) != excluded.end()) continue;
        if (port_is_free(port)) return port;
    }
    return std::nullopt;
}

std::optional<std::uint16_t> find_free_port() { return find_free_port_in(kFirstBackendPort, kLastBackendPort); }

std::optional<std::string> check_port_bindable(std::uint16_t port) {
    const std::error_code bind_error = platform::try_bind_loopback(port);
    if (!bind_error) return std::nullopt;
    const int err = bind_error.value();
    const std::string p = std::to_string(port);
    return "Port " + p + " is not available: " + std::system_category().message(err) + " (os error " +
           std::to_string(err) +
           "). Stop the process using that port or change the Zefo port, then relaunch.\n\nTo identify it:\n  "
           "netstat -ano | findstr :" +
           p;
}

bool is_address_in_use_output(std::string_view text) {
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view needle :
         {"address already in use", "[errno 48]", "[errno 98]", "[winerror 10048]", "[winerror 10013]"})
        if (lower.find(needle) != std::string::npos) return true;
    return false;
}

bool ResourceDirCell::set(fs::path dir) {
    auto* fresh = new fs::path(std::move(dir));
    const fs::path* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh)) return true;
    delete fresh;
    return false;
}

std::optional<fs::path> ResourceDirCell::get() const {
    const fs::path* v = value_.load();
    if (v == nullptr) return std::nullopt;
    return *v;
}

ResourceDirCell& resource_dir_cell() {
    static ResourceDirCell cell;
    return cell;
}

std::optional<fs::path> installed_backend_path_in(const fs::path& resource_dir) {
    fs::path exe = resource_dir / "backend" / "zefo-backend";
    std::error_code ec;
    const fs::file_status st = fs::status(exe, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
    return exe;
}

std::optional<fs::path> installed_backend_path() {
    const std::optional<fs::path> dir = resource_dir_cell().get();
    if (!dir) return std::nullopt;
    return installed_backend_path_in(*dir);
}

bool init_private_mode() {
    const bool installed = installed_backend_path().has_value();
    const std::string key = read_api_key();
    return installed && key.empty();
}

bool private_mode() {
    static const bool value = init_private_mode();
    return value;
}

std::string generate_api_key() {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = platform::random_bytes(32);
    } catch (const std::system_error&) {
        std::random_device device;
        bytes.resize(32);
        for (auto& b : bytes) b = static_cast<std::uint8_t>(device());
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    key.reserve(64);
    for (std::uint8_t b : bytes) {
        key += kHex[b >> 4];
        key += kHex[b & 0x0F];
    }
    return key;
}

const std::string& generated_api_key() {
    static const std::string key = generate_api_key();
    return key;
}

std::string cached_api_key() {
    if (private_mode()) return generated_api_key();
    return read_api_key();
}

std::string local_backend_base(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace zefo::services
