/*
 * Reads and writes widget.json in the data home. parse_widget_settings starts from the defaults
 * and takes each key only when it has the right type and an allowed value, while
 * write_widget_settings_json writes only normalised values. Every setter goes through
 * change_settings, which holds one static mutex while it loads the file, applies a lambda to the
 * record and writes the whole record back. Setters in this process therefore run one after
 * another, and none of them keeps a copy of the settings between calls.
 */
#include "widget/settings.hpp"

#include <cmath>
#include <functional>
#include <mutex>

#include "state/data_home.hpp"
#include "state/text_file.hpp"
#include "widget/file_write.hpp"
#include "widget/json_document.hpp"

namespace zefo::widget {

namespace {

using nlohmann::json;

// Gives nothing when the key is missing, holds a non-number such as "10" as a string, or is
// infinite or NaN.
std::optional<double> finite_number(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

std::mutex& settings_mutex() {
    static std::mutex m;
    return m;
}

// The lock must cover both the load and the write. Otherwise set_widget_clean and
// set_widget_position, run together, could both read the old file, and the later write would undo
// the other's change.
void change_settings(const std::function<void(WidgetSettings&)>& change) {
    std::lock_guard lock(settings_mutex());
    WidgetSettings settings = load_widget_settings();
    change(settings);
    write_widget_file(widget_settings_path(), write_widget_settings_json(settings));
}

}  // namespace

WidgetSettings default_widget_settings() { return WidgetSettings{}; }

std::string normalize_widget_accent(std::string_view accent) {
    if (accent == "ambar" || accent == "esmeralda" || accent == "violeta") return std::string(accent);
    return "ciano";
}

// The comparison is exact, so "M" becomes "l".
std::string normalize_widget_size(std::string_view size) { return size == "m" ? "m" : "l"; }

WidgetSettings parse_widget_settings(std::string_view text) {
    WidgetSettings s = default_widget_settings();
    auto doc = parse_json_document(text);
    if (!doc || !doc->is_object()) return s;
    const json& o = *doc;
    if (auto it = o.find("visible"); it != o.end() && it->is_boolean()) s.visible = it->get<bool>();
    if (auto it = o.find("size"); it != o.end() && it->is_string())
        s.size = normalize_widget_size(it->get_ref<const std::string&>());
    auto x = finite_number(o, "x");
    auto y = finite_number(o, "y");
    // The position is taken only as a pair: {"x":5} with no valid y leaves both unset.
    if (x && y) {
        s.x = x;
        s.y = y;
    }
    if (auto it = o.find("screen"); it != o.end() && it->is_string()) {
        const auto& screen = it->get_ref<const std::string&>();
        // Any other screen name is ignored, and screen stays empty.
        if (screen == "main" || screen == "secondary") s.screen = screen;
    }
    if (auto it = o.find("accent"); it != o.end() && it->is_string())
        s.accent = normalize_widget_accent(it->get_ref<const std::string&>());
    if (auto it = o.find("clean"); it != o.end() && it->is_boolean()) s.clean = it->get<bool>();
    return s;
}

std::string write_widget_settings_json(const WidgetSettings& s) {
    json o = json::object();  // keys come out in byte order
    o["accent"] = normalize_widget_accent(s.accent);
    o["clean"] = s.clean;
    // An invalid screen held in memory is left out of the file instead of being written.
    if (s.screen && (*s.screen == "main" || *s.screen == "secondary")) o["screen"] = *s.screen;
    o["size"] = normalize_widget_size(s.size);
    o["visible"] = s.visible;
    if (s.x && s.y) {
        o["x"] = *s.x;
        o["y"] = *s.y;
    }
    return compact_json(o);
}

std::filesystem::path widget_settings_path() { return state::data_home() / "widget.json"; }

WidgetSettings load_widget_settings() {
    auto read = state::read_file_bytes(widget_settings_path());
    // A missing or unreadable file gives the defaults, with no error.
    if (!read.bytes) return default_widget_settings();
    return parse_widget_settings(*read.bytes);
}

void apply_widget_look(const std::optional<std::string>& accent, std::optional<bool> clean) {
    change_settings([&](WidgetSettings& s) {
        if (accent) s.accent = normalize_widget_accent(*accent);
        if (clean) s.clean = *clean;
    });
}

void set_widget_clean(bool clean) {
    change_settings([&](WidgetSettings& s) { s.clean = clean; });
}

void set_widget_position(int x, int y) {
    change_settings([&](WidgetSettings& s) {
        // Every int converts to double exactly, so the stored position is the same as the one
        // passed in.
        s.x = static_cast<double>(x);
        s.y = static_cast<double>(y);
    });
}

void hide_widget_setting() {
    change_settings([](WidgetSettings& s) { s.visible = false; });
}

void show_widget_setting() {
    change_settings([](WidgetSettings& s) { s.visible = true; });
}

void set_widget_text_setting(const std::string& size) {
    // The size is stored as passed and normalised only when written, so "M" is saved as "l".
    change_settings([&](WidgetSettings& s) { s.size = size; });
}

}  // namespace zefo::widget
