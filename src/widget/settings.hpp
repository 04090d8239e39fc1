// The widget's settings file `widget.json` in the data home: the record, its
// lenient reader, its writer and the setters that each change one aspect.
//
// Nothing is kept in memory: every reader loads the file afresh. Each setter
// is one load-change-write held under one process-wide lock, so concurrent
// setters never lose each other's changes, and the file is replaced
// atomically, so a reader never meets a half-written file. The file holds
// compact JSON with its keys in byte order; only normalised values are
// written, and keys of other writers are dropped at the next change.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zefo::widget {

struct WidgetSettings {
    bool visible = true;
    std::string size = "l";      // "m" or "l"
    std::optional<double> x;     // outer frame, physical pixels; with y or not at all
    std::optional<double> y;
    std::optional<std::string> screen;  // "main" or "secondary"; carried through
    std::string accent = "ciano";       // one of the WidgetAccent names
    bool clean = false;                 // light mode: no animation, blur or glow

    bool operator==(const WidgetSettings&) const = default;
};

WidgetSettings default_widget_settings();

// Exactly "ambar", "esmeralda" or "violeta" stays; any other text is "ciano".
std::string normalize_widget_accent(std::string_view accent);
// Exactly "m" stays; any other text is "l".
std::string normalize_widget_size(std::string_view size);

// Never fails: unreadable text gives the defaults, a bad key its default.
WidgetSettings parse_widget_settings(std::string_view text);
// Example: {"accent":"ciano","clean":false,"size":"l","visible":true}
std::string write_widget_settings_json(const WidgetSettings& settings);

std::filesystem::path widget_settings_path();  // <data home>/widget.json
WidgetSettings load_widget_settings();

// The setters: load, change, rewrite the whole file (a failed write is
// printed, never returned).
void apply_widget_look(const std::optional<std::string>& accent, std::optional<bool> clean);
void set_widget_clean(bool clean);
void set_widget_position(int x, int y);
void hide_widget_setting();
void show_widget_setting();
void set_widget_text_setting(const std::string& size);

}  // namespace zefo::widget
