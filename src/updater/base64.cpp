/*
 * Decodes strict padded base64. It checks length and alphabet itself, lets OpenSSL's
 * EVP_DecodeBlock do the decoding, and then drops the bytes that padding adds.
 */
#include "updater/base64.hpp"

#include <openssl/evp.h>

namespace zefo::updater {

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
    for (std::size_t i = 0; i + padding < text.size(); ++i)
        if (!in_alphabet(text[i])) return std::nullopt;
    // EVP_DecodeBlock writes 3 bytes for every 4 characters, padding included. Empty input returns
    // the empty string before the call.
    std::string out(text.size() / 4 * 3, '\0');
    if (text.empty()) return out;
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
    // Padding decodes as zero bytes counted in n: "QQ==" gives n = 3 and padding 2, leaving 1
    // byte.
    out.resize(static_cast<std::size_t>(n) - padding);
    return out;
}

}  // namespace zefo::updater
