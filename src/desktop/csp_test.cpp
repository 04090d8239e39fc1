// The bridge's origin joins the page policy's fetch sources and nothing else
// in the policy changes.

#include <gtest/gtest.h>

#include "desktop/csp.hpp"

namespace zefo::desktop::detail {
namespace {

TEST(DesktopCsp, AddsTheBridgeToTheSourcesThatGovernFetch) {
    // Each case pairs an input policy with the exact text expected back; equal strings mean the
    // policy must stay untouched.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"default-src 'self'; connect-src 'self' http: https: ws: wss: blob: data:; img-src 'self' data: blob:",
         "default-src 'self'; connect-src 'self' http: https: ws: wss: blob: data: ipc://localhost; img-src 'self' "
         "data: blob:"},
        {"connect-src 'self' ", "connect-src 'self' ipc://localhost "},
        {"Connect-Src https:", "Connect-Src https: ipc://localhost"},
        {"default-src 'self' https:; script-src 'self'",
         "default-src 'self' https:; script-src 'self'; connect-src 'self' https: ipc://localhost"},
        {"default-src 'self';", "default-src 'self'; connect-src 'self' ipc://localhost"},
        {"script-src 'self'", "script-src 'self'"},
        {"connect-src 'none'", "connect-src 'none'"},
        {"default-src 'none'", "default-src 'none'"},
        {"", ""},
        // A policy that already lets the page reach the bridge keeps one copy.
        {"default-src 'self'; connect-src 'self' http: https: ws: wss: blob: data: ipc://localhost; img-src 'self'",
         "default-src 'self'; connect-src 'self' http: https: ws: wss: blob: data: ipc://localhost; img-src 'self'"},
        {"connect-src IPC://localhost 'self'", "connect-src IPC://localhost 'self'"},
        {"default-src 'self' ipc://localhost", "default-src 'self' ipc://localhost; connect-src 'self' ipc://localhost"},
        {"connect-src 'self' ipc://localhostx", "connect-src 'self' ipc://localhostx ipc://localhost"},
    };
    for (auto& c : cases) {
        // A copy, because add_bridge_to_csp rewrites its argument in place.
        std::string policy = c.in;
        add_bridge_to_csp(policy);
        // Streaming the input names the failing case in the report.
        EXPECT_EQ(policy, c.out) << c.in;
    }
}

}  // namespace
}  // namespace zefo::desktop::detail
