#include "widget/commands.hpp"

#include "widget/cells.hpp"
#include "widget/settings.hpp"
#include "widget/state_push.hpp"
#include "widget/window.hpp"

namespace zefo::widget {

void toggle_widget_command(const desktop::AppHandle& app) {
    if (widget_enabled().load()) start_toggle_worker(app);
}

void show_widget_command(const desktop::AppHandle& app) {
    if (widget_enabled().load()) start_show_worker(app);
}

void hide_widget_command(const desktop::AppHandle& app) {
    if (widget_enabled().load()) start_hide_worker(app);
}

nlohmann::ordered_json widget_status_command() {
    const bool enabled = widget_enabled().load();
    const bool visible = enabled && load_widget_settings().visible;
    nlohmann::ordered_json answer = nlohmann::ordered_json::object();
    answer["available"] = enabled;
    answer["visible"] = visible;
    return answer;
}

void widget_look_command(const desktop::AppHandle& app, const std::optional<std::string>& accent,
                         std::optional<bool> clean) {
    apply_widget_look(accent, clean);
    apply_widget_look_to_window(app);
}

nlohmann::ordered_json overlay_conversation_answer() { return nlohmann::ordered_json("[]"); }

namespace {

using commands::Answer;

rt::Task<Answer> run_and_answer_null(void (*fn)(const desktop::AppHandle&), desktop::AppHandle app) {
    fn(app);
    co_return nlohmann::ordered_json(nullptr);
}

// A task body that runs `fn` and answers null.
commands::AsyncCommand null_task(void (*fn)(const desktop::AppHandle&)) {
    return [fn](desktop::AppHandle app, desktop::Invoke) { return run_and_answer_null(fn, std::move(app)); };
}

rt::Task<Answer> widget_status(desktop::AppHandle, desktop::Invoke) {
    nlohmann::ordered_json status = co_await rt::run_blocking(widget_status_command);  // reads the settings file
    co_return status;
}

rt::Task<Answer> widget_look(desktop::AppHandle app, desktop::Invoke call) {
    desktop::Args args(call);
    ZEFO_CO_TRY(const auto accent, args.optional_text("accent"));
    ZEFO_CO_TRY(const auto clean, args.optional_bool("clean"));
    // The settings file is written and flushed, and the window's page is
    // reached through the desktop's event loop: off the runtime's threads.
    auto apply = [app, accent, clean] { widget_look_command(app, accent, clean); };
    co_await rt::run_blocking(std::move(apply));
    co_return nlohmann::ordered_json(nullptr);
}

rt::Task<Answer> nothing(desktop::AppHandle, desktop::Invoke) { co_return nlohmann::ordered_json(nullptr); }

rt::Task<Answer> overlay_conversation(desktop::AppHandle, desktop::Invoke) { co_return overlay_conversation_answer(); }

}  // namespace

void add_widget_commands(commands::CommandTable& table, MessageSteps steps) {
    table.add_async("toggle_widget", null_task(toggle_widget_command));
    table.add_async("show_widget", null_task(show_widget_command));
    table.add_async("hide_widget", null_task(hide_widget_command));
    table.add_async("widget_status", widget_status);
    table.add_async("widget_look", widget_look);
    table.add_async("toggle_overlay", nothing);
    table.add_async("hide_overlay", nothing);
    table.add_async("get_overlay_conversation", overlay_conversation);
    table.add_sync("widget_message", [steps](const desktop::AppHandle& app, const desktop::Invoke& call) -> Answer {
        ZEFO_TRY(std::string msg, desktop::Args(call).text("msg"));
        dispatch_widget_message(app, call.window(), std::move(msg), steps);
        return nlohmann::ordered_json(nullptr);
    });
}

}  // namespace zefo::widget
