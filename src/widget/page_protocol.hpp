// The shell's half of the widget page protocol as text: the boot object the
// page reads from `__ZEFO_WIDGET_BOOT__` before its own scripts run, and the
// script calls evaluated on its `window.zefoWidget`. Pure functions.
//
// Every call starts with "window.zefoWidget&&" so it does nothing while the
// page has not defined its object.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "widget/settings.hpp"

namespace zefo::widget {

// The widget portrait compiled into the program: a 256 x 256 RGBA PNG.
std::span<const std::uint8_t> widget_portrait_png();
// "data:image/png;base64," followed by the portrait's base64.
std::string widget_portrait_data_uri();

// The boot object as compact JSON, keys in byte order (accent, apiKey, clean,
// messages, port, portrait, size), with every "<", ">" and "&" written as
// \u003c, \u003e and \u0026 so the text is safe inside a script.
std::string widget_boot_json(std::string_view api_key, std::uint16_t port, const WidgetSettings& settings,
                             std::string_view portrait_uri, const nlohmann::json& conversation);
// "window.__ZEFO_WIDGET_BOOT__ = {boot};"
std::string widget_boot_script(std::string_view boot_json);

// A JSON string literal, quotes included: '"' and '\' escaped, controls as
// \b \t \n \f \r or lower-case \u00xx, everything else as it is.
std::string json_string_literal(std::string_view text);

// "window.zefoWidget&&window.zefoWidget.setServer({port},{key literal})"
std::string set_server_script(std::uint16_t port, std::string_view api_key);
// "window.zefoWidget&&(window.zefoWidget.setAccent("{accent}"),window.zefoWidget.setClean({clean}))"
std::string look_script(std::string_view accent, bool clean);
inline constexpr std::string_view kShowScript = "window.zefoWidget&&window.zefoWidget.onShow()";
// "window.zefoWidget&&window.zefoWidget.supportSent&&window.zefoWidget.supportSent({ok})"
std::string support_sent_script(bool ok);

}  // namespace zefo::widget
