// The bodies of the widget's eight commands for the interface. Each is
// answered as a task by the command table; none of them fails (argument
// errors of `widget_look` are the table's).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zefo::widget {

// toggle_widget, show_widget, hide_widget: start their worker when the
// widget is enabled; the answer is null in either case.
void toggle_widget_command();
void show_widget_command();
void hide_widget_command();
// {"available": widget_enabled, "visible": stored flag when enabled, else false}
nlohmann::json widget_status_command();
// Stores the look (widget.json is rewritten even with neither value), then
// evaluates the look script in the widget page when it exists.
void widget_look_command(const std::optional<std::string>& accent, std::optional<bool> clean);
// get_overlay_conversation answers the JSON string "[]" (not an array).
nlohmann::json overlay_conversation_answer();

}  // namespace zefo::widget
