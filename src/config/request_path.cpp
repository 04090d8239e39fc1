/*
 * Turns a requested address into the relative file path used for serving. request_path cuts off
 * the origin, query and fragment, percent_decode turns escapes into bytes, and
 * resolve_request_path chains the two.
 */
#include "config/request_path.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace zefo::config {

std::string_view request_path(std::string_view uri) {
    if (const std::size_t scheme = uri.find("://"); scheme != std::string_view::npos) {
        const std::size_t start = uri.find_first_of("/?#", scheme + 3);
        uri = start == std::string_view::npos ? std::string_view{} : uri.substr(start);
    }
    return uri.substr(0, uri.find_first_of("?#"));
}

std::string percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' that is not followed by two hex digits is kept as it is, so "%4" at the end of the
        // text or "%zz" passes through unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return utf8_lossy(bytes);
}

std::string resolve_request_path(std::string_view uri) {
    std::string_view path = request_path(uri);
    // "/docs/" loses its slash and resolves to "docs", while "/" becomes empty and resolves to
    // "index.html".
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded = percent_decode(path);
    if (decoded.empty()) return "index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return decoded;
}

}  // namespace zefo::config
