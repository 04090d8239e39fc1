#pragma once
// The unread count that WhatsApp Web shows at the start of its page title,
// and the window title made from it.
//
// Example: "(3) WhatsApp" gives 3 and the window title "(3) WhatsApp · Zefo";
// "  ( 12 ) x" gives 12, "(+7)" 7, "(0012)" 12; "(99+) WhatsApp", "WhatsApp",
// "()", "(-1)" and "(4294967296)" give 0.

#include <cstdint>
#include <string>
#include <string_view>

namespace zefo::whatsapp {

// "WhatsApp · Zefo" (U+00B7 between single spaces).
inline constexpr std::string_view kWindowTitle = "WhatsApp \xC2\xB7 Zefo";

// The count between a leading "(" (after Unicode white space) and the first
// ")" after it, trimmed: an optional "+" then ASCII digits only, at most
// 4294967295; anything else gives 0.
std::uint32_t unread_count_from_title(std::string_view page_title);

// "({count}) WhatsApp · Zefo" when count > 0, else "WhatsApp · Zefo".
std::string window_title_for(std::uint32_t count);

}  // namespace zefo::whatsapp
