/*
 * Turns the process arguments into LaunchOptions by matching each whole argument against four
 * fixed option spellings, and decides from the result whether the widget starts visible.
 * parse_launch_args walks the arguments once, and a later match overwrites an earlier field, so
 * initial_widget_visible must get the finished result. The to_string functions give back the
 * spellings the value readers accept.
 */
#include "app/launch_options.hpp"

namespace zefo::app {

namespace {

constexpr std::string_view kHidden = "--hidden";
// The trailing '=' keeps "--widget-screen=..." and "--widget-accent=..." from matching this
// prefix, so the order of the else-if branches below does not decide which option an argument is.
constexpr std::string_view kWidget = "--widget=";
constexpr std::string_view kWidgetScreen = "--widget-screen=";
constexpr std::string_view kWidgetAccent = "--widget-accent=";

std::optional<WidgetAction> action_from(std::string_view v) {
    if (v == "show") return WidgetAction::Show;
    if (v == "hide") return WidgetAction::Hide;
    if (v == "toggle") return WidgetAction::Toggle;
    return std::nullopt;
}

std::optional<WidgetScreen> screen_from(std::string_view v) {
    if (v == "main") return WidgetScreen::Main;
    if (v == "secondary") return WidgetScreen::Secondary;
    return std::nullopt;
}

// Unlike the other readers, an unknown or empty value falls back to Ciano, so
// "--widget-accent=esmeralda --widget-accent=pink" ends with Ciano.
WidgetAccent accent_from(std::string_view v) {
    if (v == "esmeralda") return WidgetAccent::Esmeralda;
    if (v == "violeta") return WidgetAccent::Violeta;
    if (v == "ambar") return WidgetAccent::Ambar;
    return WidgetAccent::Ciano;
}

}  // namespace

LaunchOptions parse_launch_args(const std::vector<std::string>& args) {
    LaunchOptions o;
    for (const std::string& s : args) {
        // The program path in the first argument goes through the same checks and, unless spelled
        // like an option, matches nothing.
        const std::string_view arg = s;
        if (arg == kHidden) {
            o.any_option = true;
        } else if (arg.starts_with(kWidget)) {
            o.any_option = true;
            // An unknown action still makes the start quiet but keeps any earlier action:
            // "--widget=toggle --widget=up" stays Toggle.
            if (auto a = action_from(arg.substr(kWidget.size()))) o.widget_action = a;
        } else if (arg.starts_with(kWidgetScreen)) {
            // An unknown screen is ignored completely: it does not even make
            // the start quiet.
            if (auto sc = screen_from(arg.substr(kWidgetScreen.size()))) {
                o.any_option = true;
                o.widget_screen = sc;
            }
        } else if (arg.starts_with(kWidgetAccent)) {
            o.any_option = true;
            o.widget_accent = accent_from(arg.substr(kWidgetAccent.size()));
        }
    }
    return o;
}

bool initial_widget_visible(const LaunchOptions& options, bool stored_visible) {
    // Toggle counts as visible here, because at start there is no current state to flip.
    if (options.widget_action) return *options.widget_action != WidgetAction::Hide;
    if (options.widget_screen) return true;
    return stored_visible;
}

std::string_view to_string(WidgetAction a) {
    switch (a) {
        case WidgetAction::Show: return "show";
        case WidgetAction::Hide: return "hide";
        case WidgetAction::Toggle: return "toggle";
    }
    return "";
}

std::string_view to_string(WidgetScreen s) {
    // Any value other than Main reads as "secondary".
    return s == WidgetScreen::Main ? "main" : "secondary";
}

std::string_view to_string(WidgetAccent a) {
    switch (a) {
        case WidgetAccent::Ciano: return "ciano";
        case WidgetAccent::Esmeralda: return "esmeralda";
        case WidgetAccent::Violeta: return "violeta";
        case WidgetAccent::Ambar: return "ambar";
    }
    return "";
}

}  // namespace zefo::app
