// Accelerators in the portal's trigger form, and the ones it cannot take.
#include <gtest/gtest.h>

#include "desktop/plugins/builtins.hpp"

namespace zefo::desktop::plugins {
namespace {

// Modifier names match in any letter case and come out in one fixed order whatever order they were
// written in, so "shift+commandorcontrol+KeyA" gives "CTRL+SHIFT+a"; the key becomes its toolkit
// name, as KeyA to a, Digit3 to 3 and a final "+" to plus.
TEST(PortalTrigger, ModifiersInOrderThenTheKeyName) {
    const std::pair<const char*, const char*> cases[] = {
        {"Ctrl+Alt+F12", "CTRL+ALT+F12"},
        {"shift+commandorcontrol+KeyA", "CTRL+SHIFT+a"},
        {"Super+Alt+Digit3", "ALT+LOGO+3"},
        {"CmdOrCtrl+Shift+Space", "CTRL+SHIFT+space"},
        {"Ctrl++", "CTRL+plus"},
        {"Alt+PageDown", "ALT+Page_Down"},
        {"Q", "q"},
    };
    for (const auto& [accelerator, want] : cases) {
        auto got = portal_trigger(accelerator);
        // ASSERT stops here on an error, so the value is never read from a failed result.
        ASSERT_TRUE(got) << accelerator << ": " << got.error();
        EXPECT_EQ(*got, want) << accelerator;
    }
}

TEST(PortalTrigger, UnknownPartsAreRefused) {
    // Texts are quoted with control characters escaped, a tab beside a modifier is refused rather
    // than trimmed, and F25 or zero-padded F012 count as unknown keys.
    const std::pair<const char*, const char*> cases[] = {
        {"Ctrl+Hyper+Q", "`Hyper` in `Ctrl+Hyper+Q` is not a modifier"},
        {"Ctrl+F25", "`Ctrl+F25` does not end with a key this shell knows"},
        {"Ctrl+F012", "`Ctrl+F012` does not end with a key this shell knows"},
        {"", "`` does not end with a key this shell knows"},
        {"Ctrl+", "`Ctrl+` does not end with a key this shell knows"},
        {"Ctrl+Q\n", "`Ctrl+Q\\n` does not end with a key this shell knows"},
        {"Ctrl\t+Q", "`Ctrl\\t` in `Ctrl\\t+Q` is not a modifier"},
    };
    for (const auto& [accelerator, want] : cases) {
        auto got = portal_trigger(accelerator);
        // The streamed value is built only when the assertion fails, that is when got holds a
        // trigger.
        ASSERT_FALSE(got) << accelerator << " -> " << *got;
        EXPECT_EQ(got.error().message, want);
    }
}

}  // namespace
}  // namespace zefo::desktop::plugins
