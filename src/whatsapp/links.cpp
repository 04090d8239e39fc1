/*
 * Decides which page addresses may go to the default handler. url_scheme lowercases a leading
 * scheme. check_external_url runs the byte checks first (length, UTF-8, control bytes), then
 * requires a listed scheme and, for http and https, an address that parses with a host. check_link
 * and check_new_window_url only fix the list.
 */
#include "whatsapp/links.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "config/url.hpp"

namespace zefo::whatsapp {

std::string url_scheme(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // The first character must be a letter, and later ones may also be digits, '+', '-' or
        // '.'. For example, "Mailto:x" gives "mailto", while "1a:x" and ":x" give "".
        if (!letter && (i == 0 || !other)) return {};
        scheme += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
    return scheme;
}

Expected<void> check_external_url(std::string_view url, std::initializer_list<std::string_view> schemes) {
    if (url.size() > kMaxLinkBytes)
        return fail("the address is too long (" + std::to_string(url.size()) + " bytes, at most " +
                                   std::to_string(kMaxLinkBytes) + ")");
    if (!is_valid_utf8(url)) return fail("the address is not valid UTF-8");
    // Bytes below 0x20 and DEL are refused. Bytes from 0x80 up, already checked as UTF-8, pass.
    if (std::any_of(url.begin(), url.end(), [](char c) { return (unsigned char)c < 0x20 || c == 0x7F; }))
        return fail("the address holds control characters");
    const std::string scheme = url_scheme(url);
    if (scheme.empty()) return fail("the text is not an absolute address");
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end())
        return fail("addresses of the scheme " + quoted_name(scheme) + " are not opened outside the app");
    // Web addresses need a host; mailto carries only its scheme-specific part.
    if ((scheme == "http" || scheme == "https") && (!config::parse_url(url) || config::parse_url(url)->host.empty()))
        return fail("the address does not parse");
    return {};
}

Expected<void> check_link(std::string_view url) { return check_external_url(url, {"http", "https", "mailto"}); }

Expected<void> check_new_window_url(std::string_view url) { return check_external_url(url, {"http", "https"}); }

}  // namespace zefo::whatsapp
