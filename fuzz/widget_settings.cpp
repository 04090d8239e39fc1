// widget.json as the widget reads it. Invariants: any text gives settings
// (never a failure), and what the shell writes reads back as the same
// settings.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "widget/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zefo::widget;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const WidgetSettings settings = parse_widget_settings(text);
    if (settings.size != "m" && settings.size != "l") std::abort();
    if (normalize_widget_accent(settings.accent) != settings.accent) std::abort();
    const std::string written = write_widget_settings_json(settings);
    if (parse_widget_settings(written) != settings) std::abort();
    return 0;
}
