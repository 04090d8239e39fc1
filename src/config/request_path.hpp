#pragma once
// The path of an app-protocol request and the keys of the embedded tree it
// is looked up under. Pure text work over the requested address.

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

// Replaces every ill-formed UTF-8 sequence by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The file path the serving steps start from (no leading "/"): one trailing
// "/" dropped, percent-decoded, "index.html" for an empty path.
std::string resolve_request_path(std::string_view uri);

// The candidate keys, in the order they are tried.
std::vector<std::string> candidate_keys(std::string_view path);

}  // namespace zefo::config
