#pragma once
// A small reader of absolute URLs with an authority ("scheme://host/…"),
// enough to test page addresses against URL patterns and to check the
// constant addresses of the configuration. Scheme and host come out in
// lower case and a port equal to the scheme's default is dropped.

#include <optional>
#include <string>
#include <string_view>

namespace zefo::config {

struct Url {
    std::string scheme;  // without ":"
    std::string username;
    std::string password;
    std::string host;  // IPv6 hosts keep their brackets
    std::string port;  // decimal, empty for none or the default port
    std::string path;  // starts with "/" ("/" when the address has none)
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    std::string origin() const;  // "scheme://host[:port]"
};

std::optional<Url> parse_url(std::string_view text);

}  // namespace zefo::config
