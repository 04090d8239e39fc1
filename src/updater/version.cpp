#include "updater/version.hpp"

#include <charconv>

namespace zefo::updater {

namespace {

bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool ident_chars(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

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

std::string Version::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    for (std::size_t i = 0; i < pre.size(); ++i) out += (i ? "." : "-") + pre[i];
    if (!build.empty()) out += "+" + build;
    return out;
}

zefo::Expected<Version> parse_version(std::string_view text) {
    auto fail = [&](std::string why) {
        return zefo::unexpected("invalid version \"" + std::string(text) + "\": " + why);
    };
    Version v;
    std::string_view rest = text;
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        std::string_view build = rest.substr(plus + 1);
        for (auto part : split(build, '.'))
            if (!ident_chars(part)) return fail("bad build metadata");
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        for (auto part : split(rest.substr(dash + 1), '.')) {
            if (!ident_chars(part)) return fail("bad pre-release identifier");
            if (digits(part) && part.size() > 1 && part[0] == '0') return fail("leading zero in a pre-release number");
            v.pre.emplace_back(part);
        }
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

int compare(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;  // a release ranks above its pre-releases
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const std::string& x = a.pre[i];
        const std::string& y = b.pre[i];
        bool xn = digits(x), yn = digits(y);
        if (xn && yn) {
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

zefo::Expected<void> check_rfc3339(std::string_view t) {
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        if (at + len > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    const std::string expected = "expected a date and time like 2025-01-31T12:00:00Z, got \"" + std::string(t) + "\"";
    auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return zefo::fail(expected);
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    if (*month < 1 || *month > 12 || *day < 1 || *day > days[*month - 1] || (*month == 2 && *day == 29 && !leap))
        return zefo::fail("no such date: \"" + std::string(t) + "\"");
    if (*hour > 23 || *minute > 59 || *second > 60) return zefo::fail("no such time of day: \"" + std::string(t) + "\"");
    std::size_t i = 19;
    if (i < t.size() && t[i] == '.') {
        std::size_t start = ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
        if (i == start) return zefo::fail(expected);
    }
    if (i < t.size() && (t[i] == 'Z' || t[i] == 'z')) {
        if (i + 1 == t.size()) return {};
        return zefo::fail(expected);
    }
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        auto oh = num(i + 1, 2), om = num(i + 4, 2);
        if (!oh || !om || t[i + 3] != ':' || i + 6 != t.size() || *oh > 23 || *om > 59) return zefo::fail(expected);
        return {};
    }
    return zefo::fail(expected);
}

}  // namespace zefo::updater
