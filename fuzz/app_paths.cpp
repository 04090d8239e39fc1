// Paths of app-protocol requests: the address's path and its decoding.
// Invariants: the decoded text is valid UTF-8 (ill-formed bytes become
// U+FFFD) and valid text is kept as it is.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "config/request_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::config;
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    const std::string lossy = zefo::utf8_lossy(uri);
    if (!zefo::is_valid_utf8(lossy)) std::abort();
    if (zefo::is_valid_utf8(uri) && lossy != uri) std::abort();
    if (!zefo::is_valid_utf8(percent_decode(uri))) std::abort();
    (void)request_path(uri);
    const std::string path = resolve_request_path(uri);
    if (!zefo::is_valid_utf8(path)) std::abort();
    return 0;
}
