#include "widget/commands.hpp"

#include "widget/cells.hpp"
#include "widget/settings.hpp"
#include "widget/state_push.hpp"
#include "widget/window.hpp"

namespace zefo::widget {

void toggle_widget_command() {
    if (widget_enabled().load()) start_toggle_worker();
}

void show_widget_command() {
    if (widget_enabled().load()) start_show_worker();
}

void hide_widget_command() {
    if (widget_enabled().load()) start_hide_worker();
}

nlohmann::json widget_status_command() {
    const bool enabled = widget_enabled().load();
    const bool visible = enabled && load_widget_settings().visible;
    return {{"available", enabled}, {"visible", visible}};
}

void widget_look_command(const std::optional<std::string>& accent, std::optional<bool> clean) {
    apply_widget_look(accent, clean);
    apply_widget_look_to_window();
}

nlohmann::json overlay_conversation_answer() { return nlohmann::json("[]"); }

}  // namespace zefo::widget
