// URL and glob patterns of the access tables: the first line is the
// pattern, the rest the address or label. Matching must stay fast whatever
// the number of wildcards (the fuzzer's time limit catches a slow input);
// a pattern made only of literal text matches itself as a glob.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/patterns.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::config;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = text.find('\n');
    const std::string_view pattern = text.substr(0, nl);
    const std::string_view subject = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (auto url = UrlPattern::compile(pattern)) (void)url->matches(subject);
    if (auto glob = GlobPattern::compile(pattern)) {
        (void)glob->matches(subject);
        if (pattern.find_first_of("*?[\\") == std::string_view::npos && !glob->matches(pattern)) std::abort();
    }
    return 0;
}
