// The update server's manifest as the updater reads it. Invariants: a body
// is read or refused with one line that starts with the deserialize text or
// names `pub_date`; a manifest read keeps the document as received.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::updater;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto manifest = parse_manifest(body);
    if (!manifest) {
        const std::string& text = manifest.error().message;
        if (!text.starts_with("failed to deserialize update response: ") &&
            !text.starts_with("invalid value for `pub_date`: "))
            std::abort();
        if (text.find('\n') != std::string::npos) std::abort();
        return 0;
    }
    if (!manifest->document.is_object()) std::abort();
    (void)manifest->document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    (void)choose_platform(*manifest, {"linux-x86_64", "linux-x86_64-deb"});
    return 0;
}
