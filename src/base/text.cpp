/*
 * ASCII and UTF-8 text helpers. decode_one is the single decoder: it checks one sequence against
 * the well-formed byte ranges and, on failure, says how many bytes to skip. next_code_point,
 * trim_unicode_ws, is_valid_utf8 and walk_utf8 advance by its result, and last_code_point reuses
 * it going backward. utf8_lossy and message_text are built on walk_utf8. json_escape repairs its
 * input with utf8_lossy before escaping byte by byte. escape_for_message and quoted_name share
 * message_text without quote_marks; quoted_string sets it. They differ otherwise only in the
 * characters wrapped around the text.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>

namespace zefo {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim_ascii(std::string_view s, std::string_view blanks) {
    const std::size_t begin = s.find_first_not_of(blanks);
    // For all-blank or empty input, returns an empty view at the end of s, still inside s.
    if (begin == std::string_view::npos) return s.substr(s.size());
    // "  ab " with " \t": begin is 2 and the last non-blank is 3, so the length is 2, giving "ab".
    return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

bool is_unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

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
    // lo and hi narrow only the second byte; later continuation bytes always take 80-BF.
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    // C0 and C1 leads are excluded because they could only encode overlong forms. F5-FF and stray
    // continuation bytes fall to the else branch with bad = 1.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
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
        // A truncated sequence: bad counts the lead byte and the valid continuations read so far.
        // "\xE2\x82" at the end gives bad = 2.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const unsigned char b = byte(i + k);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        // "\xE0\x80" fails at k = 1 with bad = 1, so only the lead byte is dropped and 0x80 is
        // looked at again on its own.
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
        // Adds six bits per continuation: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return need + 1;
}

// Decodes the code point that ends just before s[end], if well-formed.
bool last_code_point(std::string_view s, std::size_t end, char32_t& cp, std::size_t& len) {
    // Looks back at most four bytes and never before the start of s.
    for (std::size_t n = 1; n <= 4 && n <= end; ++n) {
        const std::size_t start = end - n;
        const auto b = static_cast<unsigned char>(s[start]);
        if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
        std::size_t bad = 0;
        const std::size_t got = decode_one(s, start, cp, bad);
        // The lead byte must decode to exactly n bytes, ending at end. A three-byte lead found
        // only two bytes back fails this check.
        if (got == n) {
            len = n;
            return true;
        }
        return false;
    }
    return false;
}

// Calls `valid(cp, bytes)` for each well-formed sequence of `s` and
// `ill_formed(bytes)` for each maximal ill-formed subpart, in order, while
// they return true.
template <class Valid, class IllFormed>
void walk_utf8(std::string_view s, Valid valid, IllFormed ill_formed) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode_one(s, i, cp, bad);
        // Ill-formed input is handed over as its maximal subpart, always at least one byte, so the
        // loop always advances.
        const bool go_on = n == 0 ? ill_formed(s.substr(i, bad)) : valid(cp, s.substr(i, n));
        if (!go_on) return;
        i += n == 0 ? bad : n;
    }
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) {
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t n = decode_one(s, i, cp, bad);
    i += n == 0 ? bad : n;
    return n == 0 ? U'\uFFFD' : cp;
}

std::string_view trim_unicode_ws(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode_one(s, begin, cp, bad);
        // The front trim stops at the first ill-formed byte, as well as at the first
        // non-white-space character.
        if (n == 0 || !is_unicode_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        char32_t cp = 0;
        std::size_t n = 0;
        // end - n < begin keeps the back trim from crossing the front one, so end - begin never
        // underflows.
        if (!last_code_point(s, end, cp, n) || end - n < begin || !is_unicode_white_space(cp)) break;
        end -= n;
    }
    return s.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t cp = 0;
        std::size_t bad = 0;
        const std::size_t n = decode_one(bytes, i, cp, bad);
        // Any ill-formed sequence gives false; empty input gives true.
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a first guess: each replacement can be three bytes for a one-byte subpart.
    out.reserve(bytes.size());
    walk_utf8(
        bytes,
        [&](char32_t, std::string_view piece) {
            out += piece;
            return true;
        },
        [&](std::string_view) {
            // One U+FFFD per maximal subpart: "\xE2\x82" gives one, "\xC0\xC0" gives two.
            out += "\xEF\xBF\xBD";
            return true;
        });
    return out;
}

std::string json_escape(std::string_view s) {
    std::string repaired;
    // Repairing first lets the loop below copy every byte at or above 0x20 as it is, and still
    // produce valid UTF-8.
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

namespace {

// Escapes `s` for a message as escape_for_message describes; `quote_marks`
// also escapes '"' and '\\' (the text goes between double quotes) and
// repairs ill-formed UTF-8 instead of showing its bytes. Reads no further
// than the limit.
std::string message_text(std::string_view s, bool quote_marks) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(s.size(), kMessageValueLimit) + 8);
    // unit holds one character's escaped form; put moves it into out only if it fits, so a cut
    // always falls between characters.
    std::string unit;
    auto escape = [&](const char* lead, unsigned c) {
        unit += lead;
        unit += hex[(c >> 4) & 0x0F];
        unit += hex[c & 0x0F];
    };
    // Appends the escaped character unless it would pass the limit; then
    // ends the text with the mark.
    auto put = [&] {
        if (out.size() + unit.size() > kMessageValueLimit) {
            // The mark reports the full input size, not the part that was read.
            out += "\xE2\x80\xA6 (cut: " + std::to_string(s.size()) + " bytes in all)";
            return false;
        }
        out += unit;
        unit.clear();
        return true;
    };
    walk_utf8(
        s,
        [&](char32_t cp, std::string_view piece) {
            if (quote_marks && (cp == '"' || cp == '\\')) {
                unit += '\\';
                unit += piece;
            } else if (cp == '\n') {
                unit = "\\n";
            } else if (cp == '\r') {
                unit = "\\r";
            } else if (cp == '\t') {
                unit = "\\t";
            } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
                escape("\\u00", static_cast<unsigned>(cp));
            } else if (cp == 0x2028 || cp == 0x2029) {
                escape("\\u20", static_cast<unsigned>(cp & 0xFF));
            } else {
                unit = piece;
            }
            return put();
        },
        [&](std::string_view bytes) {
            // With quote_marks, one U+FFFD replaces each subpart; otherwise each byte shows as
            // \xnn, so a truncated "\xE2\x82" shows as \xe2\x82.
            if (quote_marks)
                unit = "\xEF\xBF\xBD";  // U+FFFD
            else
                for (const char b : bytes) escape("\\x", static_cast<unsigned char>(b));
            // A false return from put stops walk_utf8, so nothing past the cut is decoded.
            return put();
        });
    return out;
}

}  // namespace

std::string escape_for_message(std::string_view s) { return message_text(s, false); }

std::string quoted_name(std::string_view s) { return "`" + message_text(s, false) + "`"; }

std::string quoted_string(std::string_view s) { return "\"" + message_text(s, true) + "\""; }

}  // namespace zefo
