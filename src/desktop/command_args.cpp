#include "desktop/command_args.hpp"

#include <string>

namespace zefo::desktop {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;  // the escaped character cannot end the string
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > limit) return limit + 1;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

Expected<nlohmann::json> read_command_args(std::string_view body, std::string_view command) {
    if (body.empty()) return nlohmann::json::object();
    const std::string name(command);
    if (body.find('\0') != std::string_view::npos)
        return fail("the arguments of command " + name + " are not valid JSON");
    if (json_nesting_depth(body, kMaxArgumentDepth) > kMaxArgumentDepth)
        return fail("the arguments of command " + name + " are nested deeper than " +
                          std::to_string(kMaxArgumentDepth) + " levels");
    nlohmann::json args = nlohmann::json::parse(body, nullptr, false);
    if (args.is_discarded()) return fail("the arguments of command " + name + " are not valid JSON");
    return args;
}

}  // namespace zefo::desktop
