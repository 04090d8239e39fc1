// Paths of app-protocol requests: the address's path, its decoding and the
// keys looked up. Invariants: the decoded text is valid UTF-8 (ill-formed
// bytes become U+FFFD), valid text is kept as it is, and every candidate key
// is an absolute path of the embedded tree.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/request_path.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::config;
    const std::string_view uri(reinterpret_cast<const char*>(data), size);
    const std::string lossy = utf8_lossy(uri);
    if (!zefo::platform::is_valid_utf8(lossy)) std::abort();
    if (zefo::platform::is_valid_utf8(uri) && lossy != uri) std::abort();
    if (!zefo::platform::is_valid_utf8(percent_decode(uri))) std::abort();
    (void)request_path(uri);
    const std::string path = resolve_request_path(uri);
    if (!zefo::platform::is_valid_utf8(path)) std::abort();
    for (const std::string& key : candidate_keys(path))
        if (key.empty() || key.front() != '/') std::abort();
    return 0;
}
