#include "widget/json_document.hpp"

#include "base/json.hpp"
#include "base/text.hpp"

namespace zefo::widget {

std::optional<nlohmann::json> parse_json_document(std::string_view text) {
    // The JSON reader skips a byte-order mark on its own; a file that starts
    // with one is not ours.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (!is_valid_utf8(text)) return std::nullopt;
    auto value = parse_json(text, kMaxDocumentDepth);
    if (!value) return std::nullopt;
    return std::move(*value);
}

}  // namespace zefo::widget
