#include "whatsapp/unread.hpp"

#include "base/text.hpp"

namespace zefo::whatsapp {

std::uint32_t unread_count_from_title(std::string_view page_title) {
    // Trailing white space does not change the outcome, so trimming both
    // ends is the same as skipping it at the start.
    std::string_view title = trim_unicode_ws(page_title);
    if (title.empty() || title.front() != '(') return 0;
    const auto close = title.find(')', 1);
    if (close == std::string_view::npos) return 0;
    std::string_view inner = trim_unicode_ws(title.substr(1, close - 1));
    if (!inner.empty() && inner.front() == '+') inner.remove_prefix(1);
    if (inner.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : inner) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + std::uint64_t(c - '0');
        if (value > 0xFFFFFFFFu) return 0;
    }
    return std::uint32_t(value);
}

std::string window_title_for(std::uint32_t count) {
    if (count == 0) return std::string(kWindowTitle);
    return "(" + std::to_string(count) + ") " + std::string(kWindowTitle);
}

}  // namespace zefo::whatsapp
