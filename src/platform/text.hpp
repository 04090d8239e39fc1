// Text helpers shared across the shell.
#pragma once

#include <string>
#include <string_view>

namespace zefo::platform {

// `s` without leading and trailing Unicode White_Space characters (U+0009–000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000–200A, U+2028, U+2029, U+202F, U+205F,
// U+3000). `s` is UTF-8; the result is a view into it.
std::string_view trim_unicode_ws(std::string_view s);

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

// Shortest text that reads back as the same double, keeping ".0" on whole
// numbers (16.0, -0.0, 1e+20 stays as "1e+20"). NaN and infinities give "null",
// as a JSON writer does.
std::string format_double(double v);

}  // namespace zefo::platform
