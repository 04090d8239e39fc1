// Launch options: the command-line switches of a quiet start and of the
// desktop widget, read from the program's own arguments at start and from
// the arguments a second launch hands to the running copy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zefo::app {

enum class WidgetAction { Show, Hide, Toggle };
enum class WidgetScreen { Main, Secondary };
enum class WidgetAccent { Ciano, Esmeralda, Violeta, Ambar };

struct LaunchOptions {
    std::optional<WidgetAction> widget_action;
    std::optional<WidgetScreen> widget_screen;
    std::optional<WidgetAccent> widget_accent;
    // True once any recognised option was given (a quiet start).
    bool any_option = false;

    bool operator==(const LaunchOptions&) const = default;
};

// Reads every argument in order (the program path first, as the process got
// it); each option must be one whole argument, matched exactly. The last
// recognised value of each field wins. Never fails.
LaunchOptions parse_launch_args(const std::vector<std::string>& args);

// The widget's initial state at start: an action wins (hide gives false,
// show and toggle true), else a widget screen gives true, else the stored
// visibility of the widget.
bool initial_widget_visible(const LaunchOptions& options, bool stored_visible);

std::string_view to_string(WidgetAction a);
std::string_view to_string(WidgetScreen s);
std::string_view to_string(WidgetAccent a);

}  // namespace zefo::app
