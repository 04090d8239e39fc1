/*
 * Two blocking probes of 127.0.0.1. try_bind_loopback binds and listens on a new socket, closes it
 * at once, and reports the errno of the first failing call. loopback_accepts starts a non-blocking
 * connect and polls for writability until the time-out. Both build the address with loopback, in
 * network byte order.
 */
#include "platform/loopback.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zefo::platform {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

}  // namespace

std::error_code try_bind_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {errno, std::system_category()};
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in addr = loopback(port);
    int err = 0;
    // The || stops at the first failing call, and errno is saved before close can overwrite it.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) err = errno;
    ::close(fd);
    if (err == 0) return {};
    return {err, std::system_category()};
}

bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds timeout) {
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
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // Past the deadline the connection counts as not accepted.
            if (left.count() < 0) break;
            const int r = ::poll(&p, 1, static_cast<int>(left.count()));
            // An interrupted poll is retried with the time still left, recomputed from the fixed
            // deadline.
            if (r < 0 && errno == EINTR) continue;
            if (r == 1) {
                int soerr = 0;
                socklen_t len = sizeof soerr;
                // Writability only means the connect has finished; SO_ERROR tells whether it
                // succeeded or was refused.
                ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0;
            }
            // A poll time-out (0) or a poll error other than EINTR leaves ok false.
            break;
        }
    }
    ::close(fd);
    return ok;
}

}  // namespace zefo::platform
