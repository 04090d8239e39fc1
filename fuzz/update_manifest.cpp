// The update server's manifest as the updater reads it. Invariants: a body
// is read or refused with one line of valid UTF-8, of bounded length, that
// starts with the deserialize text or names `pub_date`, whatever the server
// sent; a manifest read keeps the document as received.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "updater/manifest.hpp"

namespace {

// The longest refusal: its fixed words, and one value from the manifest
// quoted as escape_for_message bounds it.
constexpr std::size_t kLongestRefusal = 256 + zefo::kMessageValueMax;

// One line of valid UTF-8 within the bound: no line feed, carriage return,
// next-line or line / paragraph separator, nor any other control character.
bool one_bounded_line(std::string_view text) {
    if (text.size() > kLongestRefusal || !zefo::is_valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = zefo::next_code_point(text, i);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::updater;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto manifest = parse_manifest(body);
    if (!manifest) {
        const std::string& text = manifest.error().message;
        if (!text.starts_with("failed to deserialize update response: ") &&
            !text.starts_with("invalid value for `pub_date`: "))
            std::abort();
        if (!one_bounded_line(text)) std::abort();
        return 0;
    }
    if (!manifest->document.is_object()) std::abort();
    (void)manifest->document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    (void)choose_platform(*manifest, {"linux-x86_64", "linux-x86_64-deb"});
    return 0;
}
