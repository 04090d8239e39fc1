/*
 * Trims page texts, cuts them by character count rather than bytes, and labels the title.
 */
#include "whatsapp/notify_text.hpp"

#include "base/text.hpp"

namespace zefo::whatsapp {

std::string truncate_chars(std::string_view text, std::size_t n) {
    std::string valid = utf8_lossy(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < valid.size(); ++i) {
        // A character starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(valid[i]) & 0xC0) == 0x80) continue;
        // Reaching the lead byte of character n+1 shows the text is longer than n, so it is cut
        // just before that byte. With n 0, "ab" becomes only the ellipsis, and empty text stays
        // empty.
        if (chars == n) {
            valid.resize(i);
            valid += "\xE2\x80\xA6";
            return valid;
        }
        ++chars;
    }
    return valid;
}

NotificationText notification_text(std::string_view page_title, std::string_view page_body) {
    NotificationText out;
    std::string title = truncate_chars(trim_unicode_ws(page_title), kTitleChars);
    out.title = title.empty() ? std::string("WhatsApp") : title + " \xC2\xB7 WhatsApp";
    out.body = truncate_chars(trim_unicode_ws(page_body), kBodyChars);
    return out;
}

}  // namespace zefo::whatsapp
