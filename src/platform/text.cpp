/*
 * UTF-8 helpers and JSON text formatting. decode_one strictly decodes one sequence, rejecting
 * overlongs, surrogates and values above U+10FFFF. Trimming, validation and lossy repair all step
 * through their input with it, and last_code_point reuses it to walk backwards. json_escape
 * repairs invalid input before escaping, and format_double writes numbers in a fixed decimal or
 * scientific layout.
 */
#include "platform/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <system_error>

namespace zefo::platform {

namespace {

// Covers ASCII tab through carriage return and space, NEL, the no-break spaces, the Unicode space
// separators and the line and paragraph separators.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at s[i]. On success returns its
// length and stores the code point; on an ill-formed sequence returns 0 and
// stores in `bad` the length of the maximal ill-formed subpart (at least 1):
// the longest prefix that could still start a well-formed sequence.
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& cp, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // E0 80 80 would be an overlong encoding of U+0000, and lo = A0 rejects it at the second
        // byte.
        if (b0 == 0xE0) lo = 0xA0;  // no overlongs
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;  // no overlongs
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // Input that ends mid-sequence reports the bytes present as the bad part; for example, a
        // trailing E2 82 gives bad = 2.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char b = byte(i + k);
        // Only the second byte has a narrowed range. F4 90 fails at k = 1 with bad = 1, and 0x90
        // is then met as a lone continuation byte.
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
        // For E2 82 AC, cp starts at 0x2, becomes 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

// Decodes the code point that ends just before s[end], if well-formed.
bool last_code_point(std::string_view s, std::size_t end, char32_t& cp, std::size_t& len) {
    // Steps back over continuation bytes to a lead byte, up to four bytes in all. It accepts only
    // when decoding from that byte ends exactly at end, so an ill-formed tail returns false and
    // stops the trailing trim.
    for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
        const std::size_t start = end - n;
        const auto b = static_cast<unsigned char>(s[start]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
        std::size_t bad = 0;
        const std::size_t got = decode_one(s, start, cp, bad);
        if (got == n) {
            len = n;
            return true;
        }
        return false;
    }
    return false;
}

}  // namespace

std::string_view trim_unicode_ws(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode_one(s, begin, cp, bad);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        char32_t cp = 0;
        std::size_t n = 0;
        // end - n < begin would let the trailing code point reach into the part already trimmed
        // from the front.
        if (!last_code_point(s, end, cp, n) || end - n < begin || !is_white_space(cp)) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode_one(bytes, i, cp, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode_one(bytes, i, cp, bad);
        if (n == 0) {
            // These are the UTF-8 bytes of U+FFFD, the replacement character.
            out += "\xEF\xBF\xBD";
            // Skips the maximal ill-formed subpart. E2 82 41 becomes one replacement followed by
            // 'A', since decode_one sets bad = 2 there.
            i += bad;
        } else {
            out.append(bytes.data() + i, n);
            i += n;
        }
    }
    return out;
}

std::string json_escape(std::string_view s) {
    std::string repaired;
    // Repairs invalid input first so the output is valid UTF-8. Valid input is escaped without a
    // copy.
    if (!is_valid_utf8(s)) {
        repaired = utf8_lossy(s);
        s = repaired;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 8);
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
            } else {
                out += ch;
            }
        }
    }
    return out;
}

std::string json_quote(std::string_view s) {
    std::string out = "\"";
    out += json_escape(s);
    out += '"';
    return out;
}

std::string format_double(double v) {
    if (!std::isfinite(v)) return "null";
    // Zero keeps its sign, so -0.0 stays distinguishable from 0.0.
    if (v == 0.0) return std::signbit(v) ? "-0.0" : "0.0";

    // Shortest round-trip digits and their decimal exponent.
    char buf[64];
    // Scientific to_chars with no precision gives the shortest form that reads back to v. For
    // example, 1234.5 gives "1.2345e+03", so digits is "12345" and exp10 is 3.
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e))
        if (c != '.') digits += c;
    // atoi accepts the '+' or '-' that to_chars writes before the exponent.
    int exp10 = std::atoi(std::string(sci.substr(e + 1)).c_str());

    // Same layout as the JSON writer used elsewhere in the system: plain
    // decimal notation for exponents from -5 up to 15, scientific outside,
    // always with a fractional part or an exponent.
    const int k = static_cast<int>(digits.size());
    const int n = exp10 + 1;  // position of the decimal point
    // For 100.0, digits is "1" and n is 3, so k <= n and the result is "1" plus "00" plus ".0",
    // giving "100.0".
    if (k <= n && n <= 15) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= 15) {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-4 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (k > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exp10 < 0 ? '-' : '+';
        const int a = std::abs(exp10);
        // The exponent is padded to at least two digits.
        if (a < 10) out += '0';
        out += std::to_string(a);
    }
    return out;
}

}  // namespace zefo::platform
