// Command arguments as the command bridge reads them from a request body.
// Invariant: an accepted body is JSON nested no deeper than the bound; a
// refused one gets a one-line error; nothing recurses over the input's depth.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/command_args.hpp"

namespace {

std::size_t depth_of(const nlohmann::json& v, std::size_t level = 0) {
    if (!v.is_structured()) return level;
    std::size_t deepest = level + 1;
    for (const auto& child : v) deepest = std::max(deepest, depth_of(child, level + 1));
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto args = zefo::desktop::read_command_args(body, "fuzz");
    if (args) {
        if (depth_of(*args) > zefo::desktop::kMaxArgumentDepth) std::abort();
    } else if (args.error().message.empty() || args.error().message.find('\n') != std::string::npos) {
        std::abort();
    }
    return 0;
}
