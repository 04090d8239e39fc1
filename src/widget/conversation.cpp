/*
 * Reads, bounds and stores the widget's saved conversation. Loading from disk and checking a
 * page's save payload both go through parse_json_document and then kept_messages. kept_messages
 * normalises each element with read_conversation_message, drops over-long ones and keeps the
 * newest that fit the count and byte bounds. Loading gives up early on an oversized file and falls
 * back to an empty array on any read or parse failure. Saving refuses the whole payload if any
 * element is over-long, then writes under one process-wide mutex through write_widget_file.
 */
#include "widget/conversation.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>

#include "state/data_home.hpp"
#include "state/text_file.hpp"
#include "widget/file_write.hpp"
#include "widget/json_document.hpp"

namespace zefo::widget {

namespace {

using nlohmann::json;

// Maps "ts" onto int64. Unsigned values above the int64 maximum clamp to it, so
// 18446744073709551615 gives 9223372036854775807. Signed integers pass through, and floats are
// truncated toward zero and clamped. A missing or non-numeric ts (string, bool, null) gives 0.
std::int64_t timestamp_of(const json& element) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    auto it = element.find("ts");
    if (it == element.end()) return 0;
    // nlohmann's is_number_integer is also true for unsigned values, so this check must come first
    // or a large uint64 would be read as a negative int64.
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(v);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        const double v = std::trunc(it->get<double>());
        if (std::isnan(v)) return 0;
        // 2^63 is exactly representable as a double while the int64 maximum is not, so the bound
        // is tested against 2^63. Example: 1e300 clamps to the maximum. -2^63 itself is
        // representable and converts exactly.
        if (v >= 9223372036854775808.0) return kMax;  // 2^63
        if (v < -9223372036854775808.0) return kMin;
        return static_cast<std::int64_t>(v);
    }
    return 0;
}

// Only string content longer than kMaxMessageBytes counts as over-long. A non-object, or a missing
// or non-string content, is left for read_conversation_message to reject.
bool over_long(const json& element) {
    if (!element.is_object()) return false;
    auto content = element.find("content");
    return content != element.end() && content->is_string() &&
           content->get_ref<const std::string&>().size() > kMaxMessageBytes;
}

// The valid messages of an array that are not over-long: the newest ones,
// at most 20 and at most kMaxConversationBytes of stored text.
json kept_messages(const json& array) {
    std::vector<json> kept;
    for (const json& element : array)
        if (!over_long(element))
            if (auto message = read_conversation_message(element)) kept.push_back(std::move(*message));
    // The count cap is applied after invalid elements are dropped, so invalid elements never take
    // one of the 20 slots. Example: 25 valid messages keep indexes 5..24.
    std::size_t first = kept.size() > kMaxConversationMessages ? kept.size() - kMaxConversationMessages : 0;
    std::size_t bytes = 2;  // "[" and "]"
    // Walks from the newest back, adding each message's compact size plus one for a comma. At the
    // first message that would pass kMaxConversationBytes, first is set just after it, so that
    // message and all older ones go.
    for (std::size_t i = kept.size(); i > first; --i) {
        bytes += compact_json(kept[i - 1]).size() + 1;
        if (bytes > kMaxConversationBytes) {
            first = i;
            break;
        }
    }
    json out = json::array();
    for (std::size_t i = first; i < kept.size(); ++i) out.push_back(std::move(kept[i]));
    return out;
}

// A function-local static gives one mutex for the whole process, created on first use.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// Builds a fresh object holding only content, role and ts, so extra keys such as "id" are dropped.
// nlohmann's default object keeps keys sorted, so the dump reads content, role, ts.
std::optional<json> read_conversation_message(const json& element) {
    if (!element.is_object()) return std::nullopt;
    auto role = element.find("role");
    if (role == element.end() || !role->is_string()) return std::nullopt;
    const auto& role_text = role->get_ref<const std::string&>();
    if (role_text != "user" && role_text != "assistant") return std::nullopt;
    auto content = element.find("content");
    if (content == element.end() || !content->is_string()) return std::nullopt;
    json message = json::object();
    message["content"] = *content;
    message["role"] = role_text;
    message["ts"] = timestamp_of(element);
    return message;
}

json parse_widget_conversation(std::string_view text) {
    auto doc = parse_json_document(text);
    // Neither a parse failure nor a non-array document is an error; both give an empty array.
    if (!doc || !doc->is_array()) return json::array();
    return kept_messages(*doc);
}

std::filesystem::path widget_conversation_path() { return state::data_home() / "widget-conversation.json"; }

json load_widget_conversation() {
    const auto path = widget_conversation_path();
    std::error_code ec;
    // If file_size fails, for example because the file does not exist, the size check is skipped
    // and the read below decides.
    const auto size = std::filesystem::file_size(path, ec);
    // The size is checked before reading, so an oversized file is never loaded into memory.
    if (!ec && size > kMaxConversationFileBytes) {
        std::fprintf(stderr, "[widget] %s is larger than %zu bytes: the conversation starts empty\n", path.c_str(),
                     kMaxConversationFileBytes);
        return json::array();
    }
    auto read = state::read_file_bytes(path);
    if (!read.bytes) return json::array();
    return parse_widget_conversation(*read.bytes);
}

std::optional<std::string> validate_widget_conversation(std::string_view payload) {
    // The payload size is checked before any parsing.
    if (payload.size() > kMaxSavePayloadBytes) return std::nullopt;
    auto doc = parse_json_document(payload);
    if (!doc || !doc->is_array()) return std::nullopt;
    // Unlike loading, a single over-long message refuses the whole payload instead of being left
    // out.
    for (const json& element : *doc)
        if (over_long(element)) return std::nullopt;
    return compact_json(kept_messages(*doc));
}

void save_widget_conversation(std::string_view payload) {
    auto text = validate_widget_conversation(payload);
    if (!text) {
        std::fputs("[widget] ignoring malformed save payload\n", stderr);
        return;
    }
    // The lock covers only the write; validation runs unlocked. Concurrent saves are therefore
    // serialised on the file, and the last one to take the lock wins.
    std::lock_guard lock(save_mutex());
    write_widget_file(widget_conversation_path(), *text);
}

}  // namespace zefo::widget
