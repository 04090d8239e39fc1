/*
 * Checks both probes against sockets the test owns. Socket binds port 0 so the kernel picks a free
 * port, and reads it back with getsockname. A listening socket and a socket that is only bound
 * both make the bind probe fail with address in use, but only the listening one accepts. After
 * both are closed, the first port is expected to be free again.
 */
#include "platform/loopback.hpp"

#include <cerrno>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace zefo::platform;

namespace {

// A socket of this test on 127.0.0.1: bound to a free port, listening or not.
struct Socket {
    int fd = -1;
    std::uint16_t port = 0;
    explicit Socket(bool listening) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
        if (listening) ::listen(fd, 4);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        // getsockname gives the port the kernel chose, in network byte order.
        port = ntohs(a.sin_port);
    }
    ~Socket() { ::close(fd); }
};

TEST(LoopbackProbes, BindAndConnectTellListeningBoundAndFreePorts) {
    std::uint16_t free_port = 0;
    {
        Socket listening(true);
        EXPECT_EQ(try_bind_loopback(listening.port), std::errc::address_in_use);
        EXPECT_TRUE(loopback_accepts(listening.port, 250ms));
        // Kept so the port can be probed again once both sockets close at the end of the block.
        free_port = listening.port;
        Socket bound(false);  // bound, not listening: not bindable, nobody answers
        EXPECT_EQ(try_bind_loopback(bound.port), std::errc::address_in_use);
        EXPECT_FALSE(loopback_accepts(bound.port, 250ms));
    }
    // An empty error_code converts to false, meaning the bind succeeded.
    EXPECT_FALSE(try_bind_loopback(free_port));
    EXPECT_FALSE(loopback_accepts(free_port, 250ms));
}

}  // namespace
