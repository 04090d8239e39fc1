#pragma once
// The texts of a desktop notification made from a page notification:
// white space trimmed at both ends, the title cut to 80 characters and
// followed by " · WhatsApp" ("WhatsApp" alone when empty), the body cut to
// 300 characters. Characters are Unicode scalar values, never bytes, so a
// cut never splits a character.

#include <cstddef>
#include <string>
#include <string_view>

namespace zefo::whatsapp {

inline constexpr std::size_t kTitleChars = 80;
inline constexpr std::size_t kBodyChars = 300;

// The first `n` characters followed by "…" when `text` has more than `n`,
// else `text` unchanged. Example: truncate_chars("ação!", 3) == "açã…".
// Invalid UTF-8 is first repaired with U+FFFD.
std::string truncate_chars(std::string_view text, std::size_t n);

struct NotificationText {
    std::string title;
    std::string body;
};

NotificationText notification_text(std::string_view page_title, std::string_view page_body);

}  // namespace zefo::whatsapp
