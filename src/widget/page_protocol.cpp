/*
 * Builds the text the shell hands to the widget page: the boot object as compact JSON made safe to
 * embed in a script, the assignment that wraps it, and the guarded calls into window.zefoWidget.
 * Each function makes a fresh string from its arguments alone and keeps no state;
 * widget_boot_json's output is what widget_boot_script expects.
 */
#include "widget/page_protocol.hpp"

#include "base/base64.hpp"
#include "widget/json_document.hpp"

namespace zefo::widget {

std::string widget_portrait_data_uri() {
    return "data:image/png;base64," + base64_encode(widget_portrait_png());
}

std::string widget_boot_json(std::string_view api_key, std::uint16_t port, const WidgetSettings& settings,
                             std::string_view portrait_uri, const nlohmann::json& conversation) {
    nlohmann::json boot = nlohmann::json::object();
    boot["accent"] = normalize_widget_accent(settings.accent);
    boot["apiKey"] = std::string(api_key);
    boot["clean"] = settings.clean;
    // Anything other than an array is replaced by [], so the page always receives a list of
    // messages.
    boot["messages"] = conversation.is_array() ? conversation : nlohmann::json::array();
    boot["port"] = port;
    boot["portrait"] = std::string(portrait_uri);
    boot["size"] = normalize_widget_size(settings.size);
    const std::string text = compact_json(boot);
    std::string out;
    // Each replacement adds five bytes, so the 64 spare bytes cover about a dozen replacements
    // before the string grows again.
    out.reserve(text.size() + 64);
    for (char c : text) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

std::string widget_boot_script(std::string_view boot_json) {
    std::string script = "window.__ZEFO_WIDGET_BOOT__ = ";
    script += boot_json;
    script += ';';
    return script;
}

// Serialising a one-string JSON value yields exactly that string's quoted, escaped literal.
std::string json_string_literal(std::string_view text) { return compact_json(nlohmann::json(std::string(text))); }

std::string set_server_script(std::uint16_t port, std::string_view api_key) {
    return "window.zefoWidget&&window.zefoWidget.setServer(" + std::to_string(port) + "," +
           json_string_literal(api_key) + ")";
}

std::string look_script(std::string_view accent, bool clean) {
    std::string script = "window.zefoWidget&&(window.zefoWidget.setAccent(\"";
    script += accent;
    script += "\"),window.zefoWidget.setClean(";
    script += clean ? "true" : "false";
    script += "))";
    return script;
}

std::string support_sent_script(bool ok) {
    return std::string("window.zefoWidget&&window.zefoWidget.supportSent&&window.zefoWidget.supportSent(") +
           (ok ? "true" : "false") + ")";
}

}  // namespace zefo::widget
