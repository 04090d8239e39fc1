// The widget's conversation, as read from its file and as the page sends it
// with "save:". Invariants: the file reader always gives an array of at most
// 20 normalised messages; a payload accepted for saving reads back as the
// same conversation.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "widget/conversation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::widget;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const nlohmann::json messages = parse_widget_conversation(text);
    if (!messages.is_array() || messages.size() > kMaxConversationMessages) std::abort();
    for (const auto& m : messages)
        if (read_conversation_message(m) != m) std::abort();
    if (const auto stored = validate_widget_conversation(text)) {
        const nlohmann::json again = parse_widget_conversation(*stored);
        if (again != messages) std::abort();
    }
    return 0;
}
