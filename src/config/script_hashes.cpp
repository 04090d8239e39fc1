/*
 * Computes policy hash sources and finds inline script text in HTML with a small scanner.
 * inline_scripts walks the page from '<' to '<' and skips comments. It recognizes script start
 * tags case-insensitively, with tag_end stepping over quoted attribute values, and cuts each body
 * at the next closing script tag. The returned views point into the input, so the HTML must
 * outlive them. sha256_source normalizes line ends before hashing, so CR LF and LF copies of a
 * script give the same source.
 */
#include "config/script_hashes.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cctype>
#include <stdexcept>

#include "base/base64.hpp"

namespace zefo::config {

std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out.push_back('\n');
            // A CR LF pair becomes a single LF: "a\r\nb\rc" gives "a\nb\nc".
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string sha256_source(std::string_view text) {
    const std::string normalized = normalize_line_ends(text);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    unsigned int len = 0;
    // EVP_Digest returns 1 on success and sets len to the digest size.
    if (EVP_Digest(normalized.data(), normalized.size(), digest, &len, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    // The 32 digest bytes encode to 44 base64 characters, which with the 9 bytes of prefix and
    // closing quote give the 53-byte source.
    return "'sha256-" + base64_encode(std::span<const std::uint8_t>(digest, len)) + "'";
}

namespace {

bool iequals_at(std::string_view s, std::size_t pos, std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[pos + i])) != word[i]) return false;
    return true;
}

bool tag_name_ends(std::string_view s, std::size_t pos) {
    // Text that ends right after the name counts as the end of the name.
    if (pos >= s.size()) return true;
    const char c = s[pos];
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Position just after the '>' that closes the tag starting at `pos`,
// honouring quoted attribute values; npos when the tag never closes.
std::size_t tag_end(std::string_view s, std::size_t pos) {
    char quote = 0;
    // A '>' inside a quoted attribute value does not close the tag; an unmatched quote runs to the
    // end of the text and yields npos.
    for (std::size_t i = pos; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i + 1;
        }
    }
    return std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> inline_scripts(std::string_view html) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < html.size()) {
        const std::size_t lt = html.find('<', i);
        if (lt == std::string_view::npos) break;
        if (html.compare(lt, 4, "<!--") == 0) {
            const std::size_t end = html.find("-->", lt + 4);
            // An unterminated comment swallows the rest of the page, so no later script is
            // reported.
            if (end == std::string_view::npos) break;
            i = end + 3;
            continue;
        }
        // "<script" is seven characters long, so lt + 7 is just past the name; "<scripts>" fails
        // tag_name_ends and is skipped.
        if (!iequals_at(html, lt + 1, "script") || !tag_name_ends(html, lt + 7)) {
            i = lt + 1;
            continue;
        }
        const std::size_t open_end = tag_end(html, lt + 7);
        if (open_end == std::string_view::npos) break;
        // The content runs to the first "</script" (script text cannot hold it).
        std::size_t close = open_end;
        while (true) {
            close = html.find("</", close);
            if (close == std::string_view::npos || (iequals_at(html, close + 2, "script") && tag_name_ends(html, close + 8)))
                break;
            // Steps past this "</" to search for the next one.
            close += 2;
        }
        if (close == std::string_view::npos) {
            // An unclosed element runs to the end of the document.
            if (open_end < html.size()) out.push_back(html.substr(open_end));
            break;
        }
        // An element with an empty body, such as one that only names a source file, adds nothing.
        if (close > open_end) out.push_back(html.substr(open_end, close - open_end));
        const std::size_t after = tag_end(html, close + 8);
        // If the closing tag never ends, nothing after it can be parsed, so the scan stops.
        i = after == std::string_view::npos ? html.size() : after;
    }
    return out;
}

}  // namespace zefo::config
