/*
 * Pure parsers behind the widget page's messages. classify_widget_message sorts a message by exact
 * text, then by prefix, and returns views into it. The other functions read the payloads of drag
 * and approvals messages and build the unknown-message line. Drag deltas go through read_finite,
 * which trims Unicode white space and checks a strict decimal grammar before from_chars; it uses
 * magnitude_exponent only to tell overflow from underflow. Approval counts are ASCII digits read
 * as int64 together with their sign.
 */
#include "widget/message_parse.hpp"

#include <charconv>
#include <algorithm>
#include <cmath>

#include "base/text.hpp"

namespace zefo::widget {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Sign, digits with an optional fraction (".5" and "5." included), optional
// exponent, and nothing else.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    // digits counts the digits before and after the point together. So "." alone fails, while ".5"
    // and "5." pass.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        // An 'e' needs at least one exponent digit, so "1e" fails.
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

// The power of ten of the leading non-zero digit of a decimal number text
// (is_decimal_number holds), saturated; a huge positive value means overflow.
long long magnitude_exponent(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    const std::size_t e = s.find_first_of("eE");
    std::string_view mantissa = s.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = s.substr(e + 1);
        bool negative = false;
        if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
            negative = digits.front() == '-';
            digits.remove_prefix(1);
        }
        // Exponent digits saturate at 10^9, so a long exponent cannot overflow long long.
        for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1000000000LL);
        if (negative) exponent = -exponent;
    }
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    for (std::size_t i = 0; i < mantissa.size(); ++i) {
        if (mantissa[i] == '.' || mantissa[i] == '0') continue;
        // Example: for "0.00123e5", point is 1 and the first non-zero digit is at i = 4. That
        // gives place -(4-1) = -3 and a result of 5-3 = 2, matching 123 = 1.23e2.
        const long long place = i < point ? static_cast<long long>(point - i - 1) : -static_cast<long long>(i - point);
        return exponent + place;
    }
    // An all-zero mantissa gives 0, which read_finite treats as underflow.
    return 0;
}

std::optional<double> read_finite(std::string_view side) {
    side = trim_unicode_ws(side);
    if (!is_decimal_number(side)) return std::nullopt;
    // std::from_chars does not accept a leading '+', so the sign is removed after the grammar
    // check.
    if (side.front() == '+') side.remove_prefix(1);
    double value = 0;
    auto [end, ec] = std::from_chars(side.data(), side.data() + side.size(), value);
    // Out of range is either too large (infinite: no result) or too small
    // to be told from zero (reads as 0, as a float parser rounds it).
    if (ec == std::errc::result_out_of_range) {
        // A positive magnitude is too large and refused, as with "1e400" giving 400. Zero or
        // negative means underflow and reads as 0, as with "1e-400" giving -400.
        if (magnitude_exponent(side) > 0) return std::nullopt;
        return 0.0;
    }
    // The whole side must be consumed and the value must be finite.
    if (ec != std::errc() || end != side.data() + side.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::pair<double, double>> parse_drag_delta(std::string_view text) {
    // The text is split at the first comma. A second comma lands in dy and fails the grammar, so
    // "1,2,3" is refused.
    const auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto dx = read_finite(text.substr(0, comma));
    auto dy = read_finite(text.substr(comma + 1));
    if (!dx || !dy) return std::nullopt;
    return std::make_pair(*dx, *dy);
}

std::optional<std::int64_t> parse_approvals_count(std::string_view payload) {
    std::string_view s = trim_unicode_ws(payload);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // An empty payload or a sign alone is refused.
    if (s.empty()) return std::nullopt;
    // Only ASCII digits may follow the single sign, so "+-3", "3.0" and "0x1" are refused before
    // from_chars.
    for (char c : s)
        if (!is_digit(c)) return std::nullopt;
    // Read with the sign so that the lowest value fits.
    std::string text = negative ? "-" + std::string(s) : std::string(s);
    std::int64_t value = 0;
    // from_chars reports out of range for 9223372036854775808, so that count gives none.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string approvals_tooltip_text(std::int64_t n) {
    // Zero and negative counts both show the plain name; 1 takes the singular text and larger
    // counts the plural.
    if (n <= 0) return "Zefo";
    if (n == 1) return "Zefo: 1 aprova\xC3\xA7\xC3\xA3o pendente";
    return "Zefo: " + std::to_string(n) + " aprova\xC3\xA7\xC3\xB5" "es pendentes";
}

std::string unknown_message_line(std::string_view msg) {
    std::size_t end = 0, count = 0;
    // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx) after each lead byte, so
    // the cut never splits a character. Example: fifty two-byte characters are cut to forty
    // characters, which is 80 bytes.
    while (end < msg.size() && count < 40) {
        ++end;
        while (end < msg.size() && (static_cast<unsigned char>(msg[end]) & 0xC0) == 0x80) ++end;
        ++count;
    }
    return "[widget] unknown message: " + escape_for_message(msg.substr(0, end));
}

WidgetMessage classify_widget_message(std::string_view msg) {
    using K = WidgetMessage::Kind;
    auto m = [](K kind, std::string_view text = {}, bool flag = false) { return WidgetMessage{kind, text, flag}; };
    // Exact messages are matched before any prefix.
    if (msg == "key" || msg == "unkey" || msg == "overlay") return m(K::Ignored);
    if (msg == "open") return m(K::Open);
    if (msg == "hide") return m(K::Hide);
    if (msg == "boot") return m(K::Boot);
    if (msg == "dragend") return m(K::DragEnd);
    auto after = [&msg](std::string_view prefix) -> std::optional<std::string_view> {
        if (!msg.starts_with(prefix)) return std::nullopt;
        return msg.substr(prefix.size());
    };
    // The drag payload is kept untrimmed; read_finite trims each side of the comma itself.
    if (auto p = after("drag:")) return m(K::Drag, *p);
    // Anything other than a trimmed "m" means "l", including an empty or uppercase value.
    if (auto p = after("size:")) return m(K::Size, trim_unicode_ws(*p) == "m" ? "m" : "l");
    if (auto p = after("save:")) return m(K::Save, *p);
    if (auto p = after("approvals:")) return m(K::Approvals, *p);
    // clean: accepts only a trimmed "0" or "1"; anything else, even an empty value, is Unknown.
    if (auto p = after("clean:")) {
        const std::string_view v = trim_unicode_ws(*p);
        if (v == "0") return {K::Clean, {}, false};
        if (v == "1") return {K::Clean, {}, true};
        return m(K::Unknown);
    }
    if (auto p = after("support:")) return m(K::Support, *p);
    return m(K::Unknown);
}

}  // namespace zefo::widget
