// Strict reading of one JSON document from untrusted text (the widget's
// files and its page's save payloads).
//
// The whole text must be one JSON value with only white space around it, in
// valid UTF-8 without a byte-order mark, nested at most kMaxDocumentDepth
// arrays/objects deep. A key that repeats counts with its last occurrence.
// Anything else gives nullopt; nothing throws.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace zefo::widget {

inline constexpr std::size_t kMaxDocumentDepth = 256;

std::optional<nlohmann::json> parse_json_document(std::string_view text);


}  // namespace zefo::widget
