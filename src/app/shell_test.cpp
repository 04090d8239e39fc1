/*
 * Tests the shell's two gates, which addresses a page may open and which programs `execute` may
 * run, each against the exact refusal text.
 */
#include "app/shell.hpp"

#include <gtest/gtest.h>

namespace zefo::app {
namespace {

TEST(ShellOpen, OnlyWebMailAndPhoneAddressesMayBeOpenedFromPages) {
    struct Row {
        const char* address;
        bool ok;
    };
    // Scheme case does not matter (HTTP passes), but a scheme with nothing after it is refused, as
    // are the empty string and any scheme outside the four.
    const Row rows[] = {
        {"https://zefo.app/ajuda", true},
        {"HTTP://example.com", true},
        {"mailto:suporte@example.com", true},
        {"tel:+5511999999999", true},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"javascript:alert(1)", false},
        {"smb://host/share", false},
        {"https:", false},
        {"mailto:", false},
        {"", false},
    };
    for (const Row& r : rows) EXPECT_EQ(is_openable_address(r.address), r.ok) << r.address;
}

// The refusal's text; "" when the program may run.
std::string refusal(const Expected<void>& allowed) { return allowed ? std::string() : allowed.error().message; }

TEST(ShellScope, OnlyTheEngineSidecarRunsThroughExecute) {
    const auto scope = execute_scope();
    // The sidecar flag is part of the match: the engine's name asked for as a plain program gets
    // the improper-sidecar refusal, not the not-found one.
    EXPECT_EQ(refusal(check_scope(scope, "binaries/ollama", true)), "");
    EXPECT_EQ(refusal(check_scope(scope, "binaries/ollama", false)),
              "The scoped command was called with the improper sidecar flag set");
    EXPECT_EQ(refusal(check_scope(scope, "bash", false)), "Scoped command bash not found");
    // Control characters in a refused name show escaped in the refusal text, and names match
    // case-sensitively.
    EXPECT_EQ(refusal(check_scope(scope, "bash\r\n-c", false)), "Scoped command bash\\r\\n-c not found");
    EXPECT_EQ(refusal(check_scope(scope, "binaries/Ollama", true)), "Scoped command binaries/Ollama not found");
    // spawn carries no scope value: every program is refused.
    EXPECT_EQ(refusal(check_scope({}, "binaries/ollama", true)), "Scoped command binaries/ollama not found");
}

}  // namespace
}  // namespace zefo::app
