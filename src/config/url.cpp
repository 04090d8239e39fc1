#include "config/url.hpp"

#include "base/text.hpp"

#include <cctype>

namespace zefo::config {

namespace {
// For a scheme not listed it returns an empty view, so only an absent port compares equal and any
// written port is kept.
std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    return {};
}
}  // namespace

std::string Url::origin() const {
    std::string out = scheme + "://" + host;
    if (!port.empty()) out += ":" + port;
    return out;
}

std::optional<Url> parse_url(std::string_view text) {
    // No leading or trailing blanks, no control characters.
    for (unsigned char c : text)
        if (c <= 0x20 || c == 0x7f) return std::nullopt;
    // The first "://" ends the scheme; a match at position 0 means the scheme is empty and is
    // refused.
    const std::size_t colon = text.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Url u;
    const std::string_view scheme = text.substr(0, colon);
    // scheme[0] exists because the check above guarantees colon > 0.
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    u.scheme = ascii_lower(scheme);
    std::string_view rest = text.substr(colon + 3);
    // The authority runs up to the first '/', '?' or '#'; with none of them, all of the rest is
    // authority and the path becomes "/".
    const std::size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    rest = auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
    // rfind, so in "a@b@host" the userinfo is "a@b" and the host is "host"; the password splits at
    // the first ':', so "u:p:q" gives password "p:q".
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t c = userinfo.find(':');
        u.username = std::string(userinfo.substr(0, c));
        if (c != std::string_view::npos) u.password = std::string(userinfo.substr(c + 1));
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    // A bracketed IPv6 host keeps its brackets, and after the ']' only ":port" may follow; without
    // the bracket branch, the colons inside the address would be taken as a port.
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return std::nullopt;
    for (char c : host)
        if (c == '/' || c == '\\' || c == '?' || c == '#' || c == '@' || c == '%') return std::nullopt;
    for (char c : port)
        if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // The length test runs before stoul, so the conversion never overflows; "65536" is refused,
    // and so is "000080" (six characters).
    if (port.size() > 5 || (!port.empty() && std::stoul(std::string(port)) > 65535)) return std::nullopt;
    u.host = ascii_lower(host);
    // Leading zeros are not part of the number.
    std::string p(port);
    while (p.size() > 1 && p[0] == '0') p.erase(0, 1);
    u.port = p == default_port(u.scheme) ? std::string{} : p;

    // The fragment is cut off before the query, so a '?' inside the fragment stays part of it.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        u.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const std::size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        u.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }
    // What is left is either empty or starts with '/', because the authority ended at '/', '?' or
    // '#' and the '?' and '#' parts are gone by now.
    u.path = rest.empty() ? "/" : std::string(rest);
    return u;
}

}  // namespace zefo::config
