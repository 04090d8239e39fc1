// The widget's nine commands for the interface: toggle_widget, show_widget,
// hide_widget, widget_status, widget_look, toggle_overlay, hide_overlay,
// get_overlay_conversation (tasks) and widget_message (answered at once on
// the event-loop thread). None of them fails; argument errors are the
// table's.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "widget/messages.hpp"

namespace zefo::widget {

// Adds the nine commands. The widget page's messages act through `steps`.
void add_widget_commands(commands::CommandTable& table, MessageSteps steps);

// toggle_widget, show_widget, hide_widget: start their worker when the
// widget is enabled; the answer is null in either case.
void toggle_widget_command(const desktop::AppHandle& app);
void show_widget_command(const desktop::AppHandle& app);
void hide_widget_command(const desktop::AppHandle& app);

// {"available": widget_enabled, "visible": stored flag when enabled, else false}
nlohmann::ordered_json widget_status_command();

// Stores the look (widget.json is rewritten even with neither value), then
// evaluates the look script in the widget page when it exists.
void widget_look_command(const desktop::AppHandle& app, const std::optional<std::string>& accent,
                         std::optional<bool> clean);

// get_overlay_conversation answers the JSON string "[]" (not an array).
nlohmann::ordered_json overlay_conversation_answer();

}  // namespace zefo::widget
