/*
 * Compiles and matches two kinds of patterns. Glob patterns support '*', '?', bracket sets and
 * backslash escapes. Their compile only checks that escapes and brackets are complete and keeps
 * the text, which glob_match interprets on every call. URL patterns are split once into protocol,
 * credentials, host, port, path, query and fragment, and each is compiled into literal, wildcard
 * and named-group parts. matches parses the URL with parse_url and runs match_parts on every
 * component, using '.' as the host separator and '/' as the path separator.
 */
#include "config/patterns.hpp"

#include <algorithm>
#include <cctype>
#include <vector>

#include "config/url.hpp"

namespace zefo::config {

// ---- glob ------------------------------------------------------------------

namespace {

// Length of the bracket expression starting at `i` ('['), or 0 when unclosed.
std::size_t bracket_len(std::string_view p, std::size_t i) {
    // Example: for "[!]a]" at i = 0, the '!' and the leading ']' are skipped, 'a' is scanned, and
    // the ']' at 4 closes the set, giving 5.
    std::size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
    if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
    for (; j < p.size(); ++j) {
        // An escaped character is skipped so "\]" does not close the set; a backslash as the last
        // byte leaves the set unclosed.
        if (p[j] == '\\') {
            ++j;
            continue;
        }
        if (p[j] == ']') return j - i + 1;
    }
    return 0;
}

bool bracket_matches(std::string_view set, char c) {
    // `set` is the text between '[' and ']'.
    std::size_t i = 0;
    bool negate = false;
    if (i < set.size() && (set[i] == '!' || set[i] == '^')) {
        negate = true;
        ++i;
    }
    bool found = false;
    // `first` lets a leading ']' count as a member instead of an end.
    bool first = true;
    while (i < set.size()) {
        char lo = set[i];
        if (lo == '\\' && i + 1 < set.size()) lo = set[++i];
        else if (lo == ']' && !first) break;
        first = false;
        ++i;
        char hi = lo;
        // A '-' forms a range only when a character follows it; a trailing '-' is a member.
        // Example: "a-c" gives lo 'a' and hi 'c', so 'b' matches; a reversed range such as "c-a"
        // matches nothing.
        if (i + 1 < set.size() && set[i] == '-') {
            hi = set[i + 1];
            if (hi == '\\' && i + 2 < set.size()) {
                hi = set[i + 2];
                ++i;
            }
            i += 2;
        }
        // Bytes compare as unsigned, so non-ASCII bytes sort after ASCII ones in ranges.
        const auto uc = static_cast<unsigned char>(c);
        if (static_cast<unsigned char>(lo) <= uc && uc <= static_cast<unsigned char>(hi)) found = true;
    }
    // Negation inverts the final result, after every member has been scanned.
    return found != negate;
}

// Each '*' records where it started. On a mismatch, matching restarts right after the latest '*',
// with that star absorbing one more input character. Example: for "a*b" on "axb", the star first
// absorbs nothing and 'b' fails against 'x'; the retry absorbs 'x', and 'b' then matches.
bool glob_match(std::string_view p, std::string_view s) {
    // Iterative matcher with backtracking to the last '*'.
    std::size_t pi = 0, si = 0;
    std::size_t star_p = std::string_view::npos, star_s = 0;
    while (si < s.size()) {
        if (pi < p.size()) {
            const char c = p[pi];
            if (c == '*') {
                star_p = ++pi;
                star_s = si;
                continue;
            }
            if (c == '?') {
                ++pi;
                ++si;
                continue;
            }
            if (c == '[') {
                const std::size_t len = bracket_len(p, pi);
                // compile has already refused unclosed brackets, so len is at least 2 here. A set
                // that fails falls through to backtracking like a failed literal.
                if (bracket_matches(p.substr(pi + 1, len - 2), s[si])) {
                    pi += len;
                    ++si;
                    continue;
                }
            } else {
                char lit = c;
                std::size_t adv = 1;
                if (c == '\\' && pi + 1 < p.size()) {
                    lit = p[pi + 1];
                    adv = 2;
                }
                if (lit == s[si]) {
                    pi += adv;
                    ++si;
                    continue;
                }
            }
        }
        if (star_p == std::string_view::npos) return false;
        pi = star_p;
        si = ++star_s;
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

}  // namespace

// Only a dangling backslash or an unclosed bracket is refused; any other text compiles.
std::optional<GlobPattern> GlobPattern::compile(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            if (i + 1 >= text.size()) return std::nullopt;  // dangling escape
            ++i;
        } else if (text[i] == '[') {
            const std::size_t len = bracket_len(text, i);
            if (len == 0) return std::nullopt;
            // Skips the rest of the bracket so its contents are not checked again as escapes or
            // brackets.
            i += len - 1;
        }
    }
    GlobPattern g;
    g.source_ = std::string(text);
    return g;
}

bool GlobPattern::matches(std::string_view label) const { return glob_match(source_, label); }

// ---- URL patterns ----------------------------------------------------------

namespace {

using Part = UrlPattern::Part;
using Component = UrlPattern::Component;

// Consecutive literal characters merge into one Literal part, lower-cased when lower_case is set.
// '*' becomes Any, and ':' followed by letters, digits, '_' or '$' becomes a Segment. A dangling
// backslash, a ':' without a name, or any of ( ) { } + ? refuses the component.
std::optional<Component> compile_component(std::string_view text, bool lower_case) {
    Component out;
    auto literal = [&](char c) {
        if (lower_case) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (out.empty() || out.back().kind != Part::Kind::Literal) out.push_back({Part::Kind::Literal, {}});
        out.back().text.push_back(c);
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            if (i + 1 >= text.size()) return std::nullopt;
            literal(text[++i]);
        } else if (c == '*') {
            out.push_back({Part::Kind::Any, {}});
        } else if (c == ':') {
            std::size_t j = i + 1;
            while (j < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_' || text[j] == '$'))
                ++j;
            if (j == i + 1) return std::nullopt;  // ':' needs a name
            out.push_back({Part::Kind::Segment, std::string(text.substr(i + 1, j - i - 1))});
            // Leaves i on the name's last character; the loop increment then moves past it.
            i = j - 1;
        } else if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '?') {
            return std::nullopt;  // regular-expression groups and modifiers
        } else {
            literal(c);
        }
    }
    return out;
}

// Matches by simulating the pattern as a small automaton over its positions:
// every literal character is one position, `*` a position that loops on any
// character, a named group one character then a loop, both excluding the
// separator. The set of live positions advances one input character at a
// time, so the work is bounded by pattern length times input length however
// many wildcards the pattern holds.
bool match_parts(const Component& parts, std::string_view s, char separator) {
    struct Atom {
        enum class Kind { Char, One, Loop } kind;
        char c = 0;
        bool any = false;  // One/Loop: the separator is allowed too
    };
    std::vector<Atom> atoms;
    for (const Part& p : parts) {
        switch (p.kind) {
            case Part::Kind::Literal:
                for (char c : p.text) atoms.push_back({Atom::Kind::Char, c, false});
                break;
            case Part::Kind::Any:
                // '*' may cross the separator, so a host pattern "*.b.com" also matches
                // "x.y.b.com".
                atoms.push_back({Atom::Kind::Loop, 0, true});
                break;
            case Part::Kind::Segment:
                // A named group needs at least one character. When a separator is given, the group
                // stops at it; with separator 0, every character is allowed.
                atoms.push_back({Atom::Kind::One, 0, separator == 0});
                atoms.push_back({Atom::Kind::Loop, 0, separator == 0});
                break;
        }
    }
    const std::size_t m = atoms.size();
    std::vector<char> live(m + 1, 0), next(m + 1, 0);
    // A loop may match nothing: the position after it is live as well.
    auto close = [&](std::vector<char>& set) {
        for (std::size_t i = 0; i < m; ++i)
            if (set[i] && atoms[i].kind == Atom::Kind::Loop) set[i + 1] = 1;
    };
    // Example: host pattern ":sub.com" on "a.b.com": the group takes 'a', the loop cannot take
    // '.', and the literal '.' takes it. Then 'b' fails against 's', nothing is live, and the
    // match fails.
    live[0] = 1;
    close(live);
    for (const char ch : s) {
        std::fill(next.begin(), next.end(), 0);
        bool any_live = false;
        for (std::size_t i = 0; i < m; ++i) {
            if (!live[i]) continue;
            const Atom& a = atoms[i];
            const bool allowed = a.any || ch != separator;
            if (a.kind == Atom::Kind::Char ? a.c == ch : allowed) {
                next[a.kind == Atom::Kind::Loop ? i : i + 1] = 1;
                any_live = true;
            }
        }
        // Once no position is live, none can become live again, so the match stops early.
        if (!any_live) return false;
        close(next);
        live.swap(next);
    }
    // With no parts, m is 0: only the empty string matches, since any character leaves nothing
    // live.
    return live[m] != 0;
}

// A component matching any value, used for an omitted path, query or fragment.
Component any() { return {{Part::Kind::Any, {}}}; }

}  // namespace

std::optional<UrlPattern> UrlPattern::compile(std::string_view text) {
    UrlPattern u;
    u.source_ = std::string(text);
    const std::size_t sep = text.find("://");
    // The scheme must be non-empty and followed by "://".
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string_view rest = text.substr(sep + 3);
    // The authority ends at the first unescaped '/', '?' or '#'.
    std::size_t auth_end = rest.size();
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // An escaped '/', '?' or '#' stays part of the authority.
        if (rest[i] == '\\') {
            ++i;
            continue;
        }
        if (rest[i] == '/' || rest[i] == '?' || rest[i] == '#') {
            auth_end = i;
            break;
        }
    }
    std::string_view authority = rest.substr(0, auth_end);
    std::string_view tail = rest.substr(auth_end);
    std::string_view user = "*", pass = "*";
    // Credentials come before the last '@'. Without an '@' both match anything; with one but no
    // ':', only the password does.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view info = authority.substr(0, at);
        const std::size_t c = info.find(':');
        user = info.substr(0, c);
        pass = c == std::string_view::npos ? std::string_view("*") : info.substr(c + 1);
        authority = authority.substr(at + 1);
    }
    std::string_view host = authority, port;
    // A port follows the last ':' that is not a named group's start.
    if (const std::size_t c = authority.rfind(':'); c != std::string_view::npos && c + 1 < authority.size() &&
                                                   std::isdigit(static_cast<unsigned char>(authority[c + 1]))) {
        // Example: "*.site:8080" splits into host "*.site" and port "8080".
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    std::string_view path = tail, search, hash;
    // The fragment is cut off before the query, so a '?' after '#' belongs to the fragment.
    if (const std::size_t h = path.find('#'); h != std::string_view::npos) {
        hash = path.substr(h + 1);
        path = path.substr(0, h);
    }
    if (const std::size_t q = path.find('?'); q != std::string_view::npos) {
        search = path.substr(q + 1);
        path = path.substr(0, q);
    }
    if (host.empty()) return std::nullopt;
    auto c = [](std::string_view t, bool lower) { return compile_component(t, lower); };
    auto proto = c(text.substr(0, sep), true);
    auto us = c(user, false);
    auto pw = c(pass, false);
    auto hn = c(host, true);
    auto pt = c(port, false);
    // A path of "" or "/" matches every path, as does an empty query or fragment. An omitted port
    // stays an empty component, which matches only an empty parsed port.
    auto pn = (path.empty() || path == "/") ? std::optional<Component>(any()) : c(path, false);
    auto se = search.empty() ? std::optional<Component>(any()) : c(search, false);
    auto ha = hash.empty() ? std::optional<Component>(any()) : c(hash, false);
    // If any component fails to compile, the whole pattern is refused.
    if (!proto || !us || !pw || !hn || !pt || !pn || !se || !ha) return std::nullopt;
    u.protocol_ = *proto;
    u.username_ = *us;
    u.password_ = *pw;
    u.hostname_ = *hn;
    u.port_ = *pt;
    u.pathname_ = *pn;
    u.search_ = *se;
    u.hash_ = *ha;
    // A literal port equal to the scheme's default is the empty port.
    if (u.port_.size() == 1 && u.port_[0].kind == Part::Kind::Literal && u.protocol_.size() == 1 &&
        u.protocol_[0].kind == Part::Kind::Literal) {
        // The default is learned by parsing a probe URL with this scheme and port. When parse_url
        // reports no port, the port component is cleared and then matches exactly where parse_url
        // yields an empty port.
        if (auto probe = parse_url(u.protocol_[0].text + "://h:" + u.port_[0].text + "/"); probe && probe->port.empty())
            u.port_.clear();
    }
    return u;
}

// Every component must match. A missing query or fragment is matched as an empty string, which
// satisfies both a '*' component and an empty one.
bool UrlPattern::matches(std::string_view url) const {
    const auto u = parse_url(url);
    if (!u) return false;
    return match_parts(protocol_, u->scheme, 0) && match_parts(username_, u->username, 0) &&
           match_parts(password_, u->password, 0) && match_parts(hostname_, u->host, '.') &&
           match_parts(port_, u->port, 0) && match_parts(pathname_, u->path, '/') &&
           match_parts(search_, u->query.value_or(""), 0) && match_parts(hash_, u->fragment.value_or(""), 0);
}

}  // namespace zefo::config
