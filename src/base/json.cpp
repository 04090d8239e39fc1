#include "base/json.hpp"

#include <string>

#include "base/text.hpp"

namespace zefo {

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

template <class Json>
Expected<Json> parse_json(std::string_view text, std::size_t max_depth) {
    if (json_nesting_depth(text, max_depth) > max_depth)
        return fail("JSON nested deeper than " + std::to_string(max_depth) + " levels");
    try {
        return Json::parse(text);
    } catch (const std::exception& e) {
        // nlohmann's description without its "[json.exception.parse_error.101] "
        // tag. It ends with the text read last ("last read: '…'"), raw: that
        // excerpt of the outside text is escaped and cut as any is.
        std::string_view what = e.what();
        if (what.starts_with('['))
            if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
        return fail(escape_for_message(what));
    }
}

template Expected<nlohmann::json> parse_json(std::string_view, std::size_t);
template Expected<nlohmann::ordered_json> parse_json(std::string_view, std::size_t);

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string compact_json(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace zefo
