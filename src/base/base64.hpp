// Standard base64 (RFC 4648, with "=" padding) on OpenSSL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zefo {

// The base64 text of `bytes`; empty input gives "".
std::string base64_encode(std::span<const std::uint8_t> bytes);
inline std::string base64_encode(std::string_view bytes) {
    return base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The decoded bytes, or nullopt when text is not canonical base64: characters
// outside the alphabet, a length that is not a multiple of 4, or misplaced '='.
// Surrounding blanks and line ends are ignored.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zefo
