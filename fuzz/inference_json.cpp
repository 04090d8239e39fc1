// inference.json as the shell reads it. Invariant: what is accepted comes
// back unchanged through both of the shell's own writers.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/inference_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::state;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto config = read_inference_config_json(text);
    if (!config) return 0;
    if (read_inference_config_json(format_inference_config_file(*config)) != config) std::abort();
    const std::string compact = serialize_inference_config(*config).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (read_inference_config_json(compact) != config) std::abort();
    return 0;
}
