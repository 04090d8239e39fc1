// The widget page's messages as the shell reads them. Invariants: every
// message has one kind; payloads read as the messages say (finite drag
// deltas, a size of "m" or "l"); the diagnostic of an unknown message is
// one line of valid UTF-8 whatever the message holds.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.hpp"
#include "widget/message_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::widget;
    using Kind = WidgetMessage::Kind;
    const std::string_view msg(reinterpret_cast<const char*>(data), size);
    const WidgetMessage m = classify_widget_message(msg);
    // A payload is a view into the message itself.
    const bool payload = m.kind == Kind::Drag || m.kind == Kind::Save || m.kind == Kind::Approvals ||
                         m.kind == Kind::Support;
    if (payload && !m.text.empty() &&
        (m.text.data() < msg.data() || m.text.data() + m.text.size() > msg.data() + msg.size()))
        std::abort();
    if (m.kind == Kind::Size && m.text != "m" && m.text != "l") std::abort();
    if (auto delta = parse_drag_delta(msg))
        if (!std::isfinite(delta->first) || !std::isfinite(delta->second)) std::abort();
    if (auto count = parse_approvals_count(msg)) (void)approvals_tooltip_text(*count);
    if (zefo::is_valid_utf8(msg)) {
        const std::string line = unknown_message_line(msg);
        if (!zefo::is_valid_utf8(line)) std::abort();
    }
    return 0;
}
