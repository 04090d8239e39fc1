/*
 * Validates an RFC 3339 timestamp by reading its date and time fields at fixed offsets, then walks
 * the optional fraction and the zone from offset 19.
 */
#include "updater/version.hpp"

#include <optional>

#include "base/text.hpp"

namespace zefo::updater {

zefo::Expected<void> check_rfc3339(std::string_view t) {
    // Reads len digits starting at offset at, giving nullopt on a short string or any non-digit,
    // so a sign or space never passes as a number.
    auto num = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        if (at + len > t.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return std::nullopt;
            v = v * 10 + (t[i] - '0');
        }
        return v;
    };
    const std::string shown = "\"" + zefo::escape_for_message(t) + "\"";
    const std::string expected = "expected a date and time like 2025-01-31T12:00:00Z, got " + shown;
    auto year = num(0, 4), month = num(5, 2), day = num(8, 2), hour = num(11, 2), minute = num(14, 2), second = num(17, 2);
    // The digit reads reach offset 18, so once they succeed every separator index checked here is
    // in range.
    if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' ||
        (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || t[13] != ':' || t[16] != ':')
        return zefo::fail(expected);
    static const int days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // February allows 29 in the table and leap decides the rest: 2100-02-29 fails because 2100 is
    // divisible by 100 but not by 400.
    if (*month < 1 || *month > 12 || *day < 1 || *day > days[*month - 1] || (*month == 2 && *day == 29 && !leap))
        return zefo::fail("no such date: " + shown);
    // Second 60 is accepted, for a leap second.
    if (*hour > 23 || *minute > 59 || *second > 60) return zefo::fail("no such time of day: " + shown);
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
        // The offset must end the string exactly: "+05:30" passes, "+05:30Z" fails.
        if (!oh || !om || t[i + 3] != ':' || i + 6 != t.size() || *oh > 23 || *om > 59) return zefo::fail(expected);
        return {};
    }
    return zefo::fail(expected);
}

}  // namespace zefo::updater
