#pragma once
// The path of an app-protocol request. Pure text work over the requested
// address.

#include <string>
#include <string_view>
#include <vector>

namespace zefo::config {

// The path of a requested address: what follows the origin, without query
// and fragment ("zefo://localhost/a/b?x#y" -> "/a/b"). A bare path is
// taken as it is.
std::string_view request_path(std::string_view uri);

// Decodes %XX escapes; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view text);

// The file path the serving steps start from (no leading "/"): one trailing
// "/" dropped, percent-decoded, "index.html" for an empty path.
std::string resolve_request_path(std::string_view uri);

}  // namespace zefo::config
