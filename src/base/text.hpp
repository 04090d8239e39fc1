// Text helpers shared across the shell: ASCII case and blanks, UTF-8
// checking, repair and trimming, the shell's JSON string escaping and the
// escaping of outside text quoted in a message.
// Pure functions over bytes; no locale is consulted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zefo {

// `s` with A-Z turned into a-z; every other byte kept.
std::string ascii_lower(std::string_view s);

// Whether `a` and `b` are equal once A-Z are taken as a-z.
bool ascii_iequals(std::string_view a, std::string_view b);

// `s` without the leading and trailing bytes found in `blanks`.
std::string_view trim_ascii(std::string_view s, std::string_view blanks = " \t");

// `s` without leading and trailing Unicode White_Space characters (U+0009–000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000–200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). `s` is UTF-8; the result is a view into it.
std::string_view trim_unicode_ws(std::string_view s);

// Whether `c` has the Unicode White_Space property (the list above).
bool is_unicode_white_space(char32_t c);

// The code point of the UTF-8 sequence at s[i], advancing i past it; an
// ill-formed sequence gives U+FFFD and advances past its maximal ill-formed
// subpart (at least one byte). Requires i < s.size().
char32_t next_code_point(std::string_view s, std::size_t& i);

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlongs, <= U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, replacing each maximal ill-formed subpart by
// U+FFFD (the Unicode "substitution of maximal subparts" practice).
std::string utf8_lossy(std::string_view bytes);

// The JSON string escaping of this system: '"' and '\' escaped, \b \f \n \r \t
// for those controls, other controls below U+0020 as lower-case \u00xx, '/'
// and U+007F kept, non-ASCII kept raw. No surrounding quotes. Invalid UTF-8 is
// first repaired as utf8_lossy does.
std::string json_escape(std::string_view s);

// `json_escape(s)` inside double quotes.
std::string json_quote(std::string_view s);

// How text from outside (a server, a file, the page, the command line)
// appears inside a one-line message. The control characters U+0000-001F and
// U+007F-009F and the separators U+2028 and U+2029 become \n, \r, \t or a
// lower-case \u00xx / \u2028 escape, and each byte of an ill-formed UTF-8
// sequence becomes \xnn, so the result is one line of valid UTF-8. Every
// other character is kept, quotation marks and backslashes included, so a
// text without those characters reads exactly as it came. The escaped text
// is cut, between two characters, once it would pass kMessageValueLimit
// bytes, and then ends with a mark saying so and how long the text was:
// the result never passes kMessageValueMax bytes, whatever came in.
inline constexpr std::size_t kMessageValueLimit = 300;
inline constexpr std::size_t kMessageValueMax = kMessageValueLimit + 48;
std::string escape_for_message(std::string_view s);

// escape_for_message(s) between backticks: a name, label or path from
// outside in a message ("window `x` not found").
std::string quoted_name(std::string_view s);

// `s` as a double-quoted string in a message: '"' and '\' escaped, the
// control characters and separators as escape_for_message writes them,
// ill-formed UTF-8 repaired as utf8_lossy does, cut as escape_for_message
// cuts. For a text without controls or separators it reads as json_quote.
std::string quoted_string(std::string_view s);

}  // namespace zefo
