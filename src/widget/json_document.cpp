#include "widget/json_document.hpp"

#include "platform/text.hpp"

namespace zefo::widget {

std::optional<nlohmann::json> parse_json_document(std::string_view text) {
    // The JSON reader skips a byte-order mark on its own; a file that starts
    // with one is not ours.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    if (!platform::is_valid_utf8(text)) return std::nullopt;
    bool too_deep = false;
    auto depth_guard = [&too_deep](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            static_cast<std::size_t>(depth) >= kMaxJsonDepth) {
            too_deep = true;
            return false;  // discard it: nothing deeper is kept in memory
        }
        return true;
    };
    nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), depth_guard,
                                                 /*allow_exceptions=*/false);
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
}

std::string compact_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace zefo::widget
