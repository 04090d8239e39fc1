#pragma once
// Reading a command's JSON arguments from the bytes a page posted to the
// command bridge. Pure text work (no toolkit), so it runs on any thread and
// is fuzzed on its own.
//
// Contract: the body is parsed only when its bracket nesting stays within
// `kMaxArgumentDepth`; deeper text is refused before any value is built, so
// neither parsing nor copying nor destroying the result recurses further
// than that. A raw NUL byte (never valid JSON) and any trailing text other
// than white space are refused. Errors are one line naming the command.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace zefo::desktop {

inline constexpr std::size_t kMaxArgumentDepth = 128;

// The deepest nesting of arrays and objects in `text`, counting brackets
// outside strings; stops counting (returns limit + 1) once past `limit`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// An empty body is an empty object.
Expected<nlohmann::json> read_command_args(std::string_view body, std::string_view command);

}  // namespace zefo::desktop
