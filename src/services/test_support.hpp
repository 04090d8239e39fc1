// Helpers shared by the tests of this folder (included by *_test.cpp only).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/loopback.hpp"
#include "platform/processes.hpp"
#include "state/test_support.hpp"
#include "testing/eventually.hpp"
#include "testing/http_server.hpp"

namespace zefo::services::testing {

namespace fs = std::filesystem;

using state::testing::EnvGuard;
using state::testing::read_file;
using state::testing::TempDir;
using state::testing::write_file;

// A listening TCP socket on 127.0.0.1 (port 0 = any free port).
class Listener {
public:
    explicit Listener(std::uint16_t port = 0, bool reuse_port = false) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (reuse_port) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    std::uint16_t port_ = 0;
};

// A port that was free a moment ago (the kernel's choice).
inline std::uint16_t unused_port() { return zefo::testing::HttpServer::unused_port(); }

inline bool process_alive(int pid) {
    // A zombie counts as gone.
    const std::optional<char> state = platform::process_state(pid);
    return state && *state != 'Z' && *state != 'X';
}

// True when something accepts TCP connections on 127.0.0.1:port. Unlike
// port_is_free it never binds the port, so polling it cannot make a child that
// is about to bind that port fail with "address already in use".
inline bool accepts_connections(std::uint16_t port) {
    return platform::loopback_accepts(port, std::chrono::milliseconds(250));
}

using zefo::testing::eventually;

inline fs::path standin_backend() { return fs::path(ZEFO_TEST_BINARY_DIR) / "standins" / "zefo-backend"; }

}  // namespace zefo::services::testing
