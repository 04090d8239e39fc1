/*
 * Parses a page's posted body into key-ordered JSON arguments, with every failure reported as one
 * line naming the command.
 */
#include "desktop/command_args.hpp"

#include <string>

#include "base/json.hpp"
#include "base/text.hpp"

namespace zefo::desktop {

Expected<nlohmann::ordered_json> read_command_args(std::string_view body, std::string_view command) {
    if (body.empty()) return nlohmann::ordered_json::object();
    // Escaped so that a name like "a\nb" is quoted on one line.
    const std::string name = escape_for_message(command);
    if (body.find('\0') != std::string_view::npos)
        return fail("the arguments of command " + name + " are not valid JSON");
    auto args = parse_json<nlohmann::ordered_json>(body, kMaxArgumentDepth);
    if (args) return args;
    // Depth is measured only after parsing fails, to tell "too deep" apart from plain invalid
    // text.
    if (json_nesting_depth(body, kMaxArgumentDepth) > kMaxArgumentDepth)
        return fail("the arguments of command " + name + " are nested deeper than " +
                    std::to_string(kMaxArgumentDepth) + " levels");
    return fail("the arguments of command " + name + " are not valid JSON");
}

}  // namespace zefo::desktop
