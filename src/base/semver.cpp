/*
 * Parses and compares semantic versions. parse_semver first takes the text after the first '+' as
 * build metadata. It then takes the text after the first '-' in what remains as the pre-release.
 * Last, it requires exactly three dot-separated numbers. Each piece is checked with the local
 * helpers digits, ident_chars and number. compare orders by the numbers and then by pre-release
 * identifiers, ignoring build; to_string writes the parts back.
 */
#include "base/semver.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "base/text.hpp"

namespace zefo {

namespace {

// Empty gives false, so an empty piece such as the middle of "1..2" is refused.
bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Allows only [0-9A-Za-z-]; empty is refused, so "3.3.0-" and "3.3.0+" fail.
bool ident_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
    // "0" is allowed, but "03" is not.
    if (!digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars reports out of range above 2^64-1, so "18446744073709551616" gives nullopt.
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// Always yields at least one piece: "a..b" gives "a", "", "b", and "" gives one empty piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (;;) {
        auto i = s.find(sep);
        out.push_back(s.substr(0, i));
        if (i == std::string_view::npos) return out;
        s.remove_prefix(i + 1);
    }
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + pre;
    if (!build.empty()) out += "+" + build;
    return out;
}

Expected<SemVer> parse_semver(std::string_view text) {
    auto fail = [&](std::string why) { return unexpected("invalid version \"" + escape_for_message(text) + "\": " + why); };
    SemVer v;
    std::string_view rest = text;
    // '+' is split off first, so a '-' inside build metadata, as in "1.0.0+a-b", stays in the
    // build part.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto part : split(build, '.'))
            if (!ident_chars(part)) return fail("bad build metadata");
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    // Only the first '-' ends the core; "1.0.0-x-y" gives pre "x-y".
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split(rest.substr(dash + 1), '.')) {
            if (!ident_chars(part)) return fail("bad pre-release identifier");
            // Refuses "01", but "0" and "0a" pass.
            if (digits(part) && part.size() > 1 && part[0] == '0') return fail("leading zero in a pre-release number");
        }
        v.pre = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
    }
    auto core = split(rest, '.');
    if (core.size() != 3) return fail("expected MAJOR.MINOR.PATCH");
    auto a = number(core[0]), b = number(core[1]), c = number(core[2]);
    if (!a || !b || !c) return fail("each of MAJOR, MINOR and PATCH must be a number without leading zeros");
    v.major = *a;
    v.minor = *b;
    v.patch = *c;
    return v;
}

int compare(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // For example, 1.0.0-rc.1 ranks below 1.0.0.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;  // a release ranks above its pre-releases
    const auto ap = split(a.pre, '.'), bp = split(b.pre, '.');
    for (std::size_t i = 0; i < ap.size() && i < bp.size(); ++i) {
        const std::string_view x = ap[i];
        const std::string_view y = bp[i];
        bool xn = digits(x), yn = digits(y);
        if (xn && yn) {
            // Parsed numeric identifiers have no leading zeros, so the longer digit string is
            // larger ("11" above "2"). Equal lengths compare as text.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (x != y) {
            // Alphanumeric identifiers compare bytewise: "alpha" is below "beta".
            return x < y ? -1 : 1;
        }
    }
    // When every shared identifier is equal, fewer identifiers rank lower: "alpha" is below
    // "alpha.1".
    if (ap.size() != bp.size()) return ap.size() < bp.size() ? -1 : 1;
    return 0;
}

}  // namespace zefo
