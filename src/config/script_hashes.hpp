#pragma once
// Content-security-policy hash sources of scripts: the SHA-256 of a script's
// text with uniform line ends, as "'sha256-<base64>'", and the inline
// scripts of an HTML page in document order.

#include <string>
#include <string_view>
#include <vector>

namespace zefo::config {

// One policy hash source: a script hash or a style hash.
struct CspHash {
    enum class Kind { Script, Style };
    Kind kind = Kind::Script;
    std::string_view source;  // "'sha256-…'" (53 bytes)

    friend bool operator==(const CspHash&, const CspHash&) = default;
};

// Every CR LF pair and every lone CR becomes LF.
std::string normalize_line_ends(std::string_view text);

// "'sha256-" + base64(SHA-256(normalized text)) + "'".
std::string sha256_source(std::string_view text);

// The contents of the page's `script` elements that have content, in
// document order (elements that only name a source file have none). Script
// elements inside HTML comments are not elements and are skipped.
std::vector<std::string_view> inline_scripts(std::string_view html);

}  // namespace zefo::config
