#include "services/ports.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/os.hpp"
#include "services/data_home.hpp"

namespace fs = std::filesystem;

namespace zefo::services {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

// Binds (and listens on) 127.0.0.1:port and closes the socket again. Returns
// 0 on success, else the errno of the failure.
//
// SO_REUSEADDR is set as every listening server on Linux does: on Linux it
// only lets the bind pass over connections in TIME_WAIT left by an earlier
// server and never over a socket that is still bound or listening, which is
// what a plain bind means on Windows. Without it, a port would count as taken
// for a minute after its backend stopped.
int try_bind(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = loopback(port);
    int err = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) err = errno;
    ::close(fd);
    return err;
}

// True when a connection to 127.0.0.1:port is accepted within `timeout`.
bool connects(std::uint16_t port, std::chrono::milliseconds timeout) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const sockaddr_in addr = loopback(port);
    bool ok = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) break;
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            if (r < 0 && errno == EINTR) continue;
            if (r == 1) {
                int soerr = 0;
                socklen_t len = sizeof soerr;
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
            }
            break;
        }
    }
    ::close(fd);
    return ok;
}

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
    if (try_bind(port) != 0) return false;
    return !connects(port, connect_timeout);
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
    const int err = try_bind(port);
    if (err == 0) return std::nullopt;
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
