#pragma once
// Which addresses from the page may be handed to the desktop's default
// handler. The handler is always reached with the address as one argument
// (never through a shell command line); these rules keep page content from
// making it open local files, programs or the app's own origin.
//
//   accepted: http, https and mailto addresses (scheme in any case) that
//             parse, at most kMaxLinkBytes long, with no control characters
//   refused:  file:, javascript:, data:, blob:, zefo:, ipc:, any other scheme,
//             text that is not an absolute address, longer addresses

#include <cstddef>
#include <string>
#include <string_view>

#include "base/expected.hpp"

namespace zefo::whatsapp {

// Longer addresses are refused: no link of the page needs more, and a
// handler's command line should not carry megabytes.
inline constexpr std::size_t kMaxLinkBytes = 8192;

// The scheme in lower case, or "" when `url` does not start with one
// (letters, digits, "+", "-", "." after a first letter, then ":").
std::string url_scheme(std::string_view url);

// Accepts the address for the default handler or says why not. `schemes`
// lists the accepted schemes in lower case.
Expected<void> check_external_url(std::string_view url, std::initializer_list<std::string_view> schemes);

// The rule of the page's `open_link` and of the external opener: http, https
// and mailto.
Expected<void> check_link(std::string_view url);
// The rule of new-window requests: http and https only.
Expected<void> check_new_window_url(std::string_view url);

}  // namespace zefo::whatsapp
