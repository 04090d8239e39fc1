// Strict standard base64 (RFC 4648, with padding) on OpenSSL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zefo::updater {

// The decoded bytes, or nullopt when text is not canonical base64: characters
// outside the alphabet, a length that is not a multiple of 4, or misplaced '='.
// Surrounding blanks and line ends are ignored.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace zefo::updater
