/*
 * Exercises the port checks against real sockets, the recognition of address-in-use output, the
 * once-per-change notice of a new backend port, and how private mode is decided and then fixed for
 * the process.
 */
#include "services/ports.hpp"

#include <netinet/in.h>

#include <gtest/gtest.h>

#include "services/launch_command.hpp"
#include "services/test_support.hpp"
#include "state/backend_port.hpp"
#include "state/data_home.hpp"
#include "state/private_mode.hpp"

// Process-wide values (the resource folder cell, private mode) are set
// once per process: CTest runs every case in a process of its own.

namespace zefo::services {
namespace {

using testing::EnvGuard;
using testing::Listener;
using testing::TempDir;
namespace fs = std::filesystem;

// A live listener must read as busy and produce the full user text, while an unused port must pass
// both checks.
TEST(PortTests, ListenerUnusedAndIpv6Only) {
    Listener busy;
    ASSERT_TRUE(busy.ok());
    EXPECT_FALSE(port_is_free(busy.port()));
    const auto bindable = check_port_bindable(busy.port());
    ASSERT_FALSE(bindable);
    const std::string* text = &bindable.error().message;
    const std::string p = std::to_string(busy.port());
    // rfind from position 0 is a prefix test: it returns 0 only when the text starts with the
    // given words.
    EXPECT_EQ(text->rfind("Port " + p + " is not available: Address already in use", 0), 0u) << *text;
    const std::string tail = ". Stop the process using that port or change the Zefo port, then relaunch.\n\n"
                             "To identify it:\n  ss -ltnp 'sport = :" + p + "'";
    EXPECT_EQ(text->substr(text->size() - tail.size()), tail);

    const std::uint16_t unused = testing::unused_port();
    EXPECT_TRUE(port_is_free(unused));
    EXPECT_TRUE(check_port_bindable(unused));

    // Listening on the IPv6 loopback only leaves 127.0.0.1 free.
    const int fd6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd6, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // Port 0 in the zeroed address lets the system choose a port, and getsockname then reads back
    // the one it picked; if bind or listen fails, the check is skipped rather than failed.
    if (::bind(fd6, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd6, 1) == 0) {
        socklen_t len = sizeof a;
        ::getsockname(fd6, reinterpret_cast<sockaddr*>(&a), &len);
        // The IPv4 bind succeeds and no IPv4 connect is accepted, so the port counts as free.
        EXPECT_TRUE(port_is_free(ntohs(a.sin6_port)));
    }
    ::close(fd6);
}

TEST(AddressInUse, RecognisesTheNeedles) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {
        {"ERROR: [Errno 98] error while attempting to bind: address already in use", true},
        {"Address Already In Use", true},
        {"oops [ERRNO 48] x", true},
        {"[WinError 10048] Only one usage", true},
        {"prefix [WINERROR 10013] suffix", true},
        {"address in use", false},
        {"[errno 99]", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_address_in_use_output(c.text), c.expected) << c.text;
}

TEST(BackendPort, EachChangeIsToldOnce) {
    struct Seen : state::ShellEvents {
        std::vector<std::uint16_t> ports;
        void backend_port_changed(std::uint16_t port) override { ports.push_back(port); }
    } events;
    const std::uint16_t start = state::backend_port().load();
    // Setting the port it already has sends no event, and neither does a repeat of 8001; a change
    // made with no listener is not replayed later, so only the two real moves to 8001 are seen.
    state::set_backend_port(start, &events);  // unchanged: nobody is told
    state::set_backend_port(8001, &events);
    EXPECT_EQ(state::backend_port().load(), 8001);
    state::set_backend_port(8001, &events);
    state::set_backend_port(8002, nullptr);  // nobody listens
    state::set_backend_port(8001, &events);
    EXPECT_EQ(events.ports, (std::vector<std::uint16_t>{8001, 8001}));
    // The launch arguments read the stored port at the time of the call.
    EXPECT_EQ(backend_args(), (std::vector<std::string>{"serve", "--port", "8001"}));
}

TEST(PrivateMode, InstalledBackendWithoutConfiguredKey) {
    // Whatever ran before in this process: no folder yet, private mode not read.
    state::resource_dir_cell().reset_for_testing();
    state::reset_private_mode_for_testing();
    TempDir dir;
    EnvGuard env;
    env.set("ZEFO_HOME", (dir.path() / "home").string()).unset("ZEFO_API_KEY");
    EXPECT_FALSE(state::init_private_mode());  // no resource folder
    testing::write_file(dir.path() / "res" / "backend" / "zefo-backend", "x");
    ASSERT_TRUE(state::resource_dir_cell().set(dir.path() / "res"));
    // Private mode needs an installed backend under the resource folder and no key from either the
    // environment or the config file; each check that follows removes one of these conditions.
    EXPECT_TRUE(state::init_private_mode());
    env.set("ZEFO_API_KEY", "configured");
    EXPECT_FALSE(state::init_private_mode());
    env.unset("ZEFO_API_KEY");
    testing::write_file(dir.path() / "home" / "config.toml", "[server.auth]\napi_key = \"k\"\n");
    EXPECT_FALSE(state::init_private_mode());
    fs::remove(dir.path() / "home" / "config.toml");

    // Fixed at its first read for the whole process.
    ASSERT_TRUE(state::private_mode());
    // The private checklist text does not show a port, so 0 is passed.
    EXPECT_EQ(startup_checklist(), startup_checklist_for(true, 0));
    env.set("ZEFO_API_KEY", "later");
    // private_mode keeps the value it first returned, so a key set afterwards no longer turns it
    // off.
    EXPECT_TRUE(state::private_mode());
    // The cached key is the generated one, not the "later" value from the environment.
    EXPECT_EQ(state::cached_api_key(), state::generated_api_key());
    state::resource_dir_cell().reset_for_testing();
    state::reset_private_mode_for_testing();
}

}  // namespace
}  // namespace zefo::services
