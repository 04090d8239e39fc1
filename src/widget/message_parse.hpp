// Reading the widget page's messages: one untrusted UTF-8 string each,
// matched on its bytes, case-sensitively. Pure functions; acting on a
// message is handle_widget_message's business (messages.hpp).
//
// Exact messages first ("key", "unkey", "overlay" are taken and ignored;
// "open", "hide", "boot", "dragend"), then the prefixes "drag:", "size:",
// "save:", "approvals:", "clean:", "support:"; anything else is unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zefo::widget {

// "{dx},{dy}": both sides trimmed, each a whole decimal number (sign,
// digits with an optional fraction, optional exponent) with a finite value.
// Example: " 1.5 , -2 " gives (1.5, -2); "1,2,3", "1", "1e400,0", "nan,0" give none.
std::optional<std::pair<double, double>> parse_drag_delta(std::string_view text);

// The trimmed payload as a signed 64-bit decimal: an optional "+" or "-",
// then ASCII digits only; none when empty, a sign alone, anything else, or
// out of range.
std::optional<std::int64_t> parse_approvals_count(std::string_view payload);

// "Zefo" (n <= 0), "Zefo: 1 aprovação pendente", "Zefo: {n} aprovações pendentes".
std::string approvals_tooltip_text(std::int64_t n);

// "[widget] unknown message: " + the first 40 characters (scalar values),
// line breaks and other control characters escaped so the line stays one.
std::string unknown_message_line(std::string_view msg);

struct WidgetMessage {
    enum class Kind {
        Ignored,    // key, unkey, overlay
        Open,
        Hide,
        Boot,
        DragEnd,
        Drag,       // payload untrimmed, read with parse_drag_delta
        Size,       // text = "m" or "l"
        Save,       // text = payload, untouched
        Approvals,  // text = payload, read with parse_approvals_count
        Clean,      // flag
        Support,    // text = payload, untouched, possibly empty
        Unknown,
    };
    Kind kind = Kind::Unknown;
    std::string_view text;  // a view into the message
    bool flag = false;
};

WidgetMessage classify_widget_message(std::string_view msg);

}  // namespace zefo::widget
