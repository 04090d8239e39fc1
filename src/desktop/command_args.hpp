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

// An empty body is an empty object.
Expected<nlohmann::ordered_json> read_command_args(std::string_view body, std::string_view command);

}  // namespace zefo::desktop
