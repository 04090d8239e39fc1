/*
 * Encodes and strictly decodes standard base64 on top of OpenSSL's EVP block routines. Encoding
 * sizes the output for padded groups and feeds the input in chunks so each length fits an int.
 * Decoding trims blanks and checks the length and alphabet before calling OpenSSL, then drops the
 * bytes OpenSSL yields for padding.
 */
#include "base/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>

namespace zefo {

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    // Four characters per started 3-byte group; for example, 4 bytes give 4*((4+2)/3) = 8
    // characters.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock takes an int length: encode in whole 3-byte groups.
    constexpr std::size_t kChunk = 3u * 1024u * 1024u;
    std::size_t in = 0, written = 0;
    while (in < bytes.size()) {
        // kChunk is a multiple of 3, so only the final chunk can end mid-group and produce '='
        // padding.
        const std::size_t n = std::min(kChunk, bytes.size() - in);
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                            bytes.data() + in, static_cast<int>(n)));
        in += n;
    }
    out.resize(written);
    return out;
}

namespace {
bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    // The padding positions are skipped, so an '=' anywhere else fails here; "a=Gk" fails at index
    // 1.
    for (std::size_t i = 0; i + padding < text.size(); ++i)
        if (!in_alphabet(text[i])) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    // Text that is empty after trimming decodes to an empty string without calling OpenSSL.
    if (text.empty()) return out;
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
    // EVP_DecodeBlock counts padded positions as zero bytes, so "aGk=" gives n = 3 and padding 1,
    // leaving the 2 bytes "hi".
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace zefo
