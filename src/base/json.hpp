// Reading JSON from text the shell does not control (files, replies, page
// arguments) with a bound on nesting, and the one compact JSON writer.
//
// Contract: the text must be one JSON value with only white space around
// it. Nesting of arrays and objects deeper than `max_depth` is refused by a
// linear scan before any value is built. That bound is what protects the
// rest of the shell: nlohmann's parser and destructor do not recurse, but
// dumping, copying and comparing a value do, once per level.
// A key that repeats counts with its last occurrence. Nothing throws; the
// error is a short reason ("JSON nested deeper than 128 levels", or the
// parser's own description of the first fault, escaped and cut as
// escape_for_message does: one line of valid UTF-8 whatever the text held).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/expected.hpp"

namespace zefo {

// The deepest nesting of arrays and objects in `text`, counting brackets
// outside strings (so it is meaningful for valid JSON only); stops
// counting, and returns limit + 1, once past `limit`.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// For Json = nlohmann::json or nlohmann::ordered_json.
template <class Json = nlohmann::json>
Expected<Json> parse_json(std::string_view text, std::size_t max_depth);

extern template Expected<nlohmann::json> parse_json(std::string_view, std::size_t);
extern template Expected<nlohmann::ordered_json> parse_json(std::string_view, std::size_t);

// Compact JSON text (no white space) in the value's own key order; text
// that is not valid UTF-8 is repaired with U+FFFD rather than failing.
std::string compact_json(const nlohmann::json& value);
std::string compact_json(const nlohmann::ordered_json& value);

}  // namespace zefo
