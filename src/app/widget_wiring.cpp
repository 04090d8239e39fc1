#include "app/widget_wiring.hpp"

#include "widget/commands.hpp"
#include "widget/settings.hpp"
#include "widget/state_push.hpp"
#include "widget/window.hpp"

namespace zefo::app {

namespace {

using nlohmann::json;

rt::Task<Answer> run_and_answer_null(void (*fn)()) {
    fn();
    co_return json(nullptr);
}

// A task body that runs `fn` and answers null.
AsyncCommand null_task(void (*fn)()) {
    return [fn](desktop::AppHandle, desktop::Invoke) { return run_and_answer_null(fn); };
}

rt::Task<Answer> widget_status(desktop::AppHandle, desktop::Invoke) { co_return widget::widget_status_command(); }

rt::Task<Answer> widget_look(desktop::AppHandle, desktop::Invoke call) {
    desktop::Args args(call);
    auto accent = args.optional_text("accent");
    if (!accent) co_return fail(accent.error());
    auto clean = args.optional_bool("clean");
    if (!clean) co_return fail(clean.error());
    widget::widget_look_command(*accent, *clean);
    co_return json(nullptr);
}

rt::Task<Answer> nothing(desktop::AppHandle, desktop::Invoke) { co_return json(nullptr); }

rt::Task<Answer> overlay_conversation(desktop::AppHandle, desktop::Invoke) {
    co_return widget::overlay_conversation_answer();
}

}  // namespace

WidgetSteps widget_steps() {
    WidgetSteps steps;
    steps.stored_visible = [] { return widget::load_widget_settings().visible; };
    steps.create_window = widget::create_widget_window;
    steps.start_toggle = widget::start_toggle_worker;
    // The shell's events run these on a thread of their own.
    steps.refresh_page = widget::refresh_widget_accent;
    steps.enable_once = widget::enable_widget_once;
    return steps;
}

void add_widget_commands(CommandTable& table, widget::SupportReporter reporter) {
    table.add_async("toggle_widget", null_task(widget::toggle_widget_command));
    table.add_async("show_widget", null_task(widget::show_widget_command));
    table.add_async("hide_widget", null_task(widget::hide_widget_command));
    table.add_async("widget_status", widget_status);
    table.add_async("widget_look", widget_look);
    table.add_async("toggle_overlay", nothing);
    table.add_async("hide_overlay", nothing);
    table.add_async("get_overlay_conversation", overlay_conversation);
    table.add_sync("widget_message", [reporter](const desktop::AppHandle&, const desktop::Invoke& call) -> Answer {
        auto msg = desktop::Args(call).text("msg");
        if (!msg) return fail(msg.error());
        widget::dispatch_widget_message(call.window(), std::move(*msg), reporter);
        return json(nullptr);
    });
}

}  // namespace zefo::app
