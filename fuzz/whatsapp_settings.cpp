// whatsapp.json as the WhatsApp window reads it. Invariants: any text gives
// an object (the empty one for whatever is not a readable object), and what
// the shell writes reads back as the same object.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "whatsapp/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::whatsapp;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    WhatsappSettings settings = parse_whatsapp_settings(bytes);
    if (!settings.is_object()) std::abort();
    (void)alerts_on(settings);
    (void)window_was_open(settings);
    settings["alerts"] = false;  // what a save does
    const std::string written = serialize_whatsapp_settings(settings);
    if (parse_whatsapp_settings(written) != settings) std::abort();
    return 0;
}
