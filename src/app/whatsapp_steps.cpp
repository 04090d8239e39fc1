#include "app/whatsapp_steps.hpp"

#include "config/build_settings.hpp"
#include "desktop/notification.hpp"
#include "desktop/shell_open.hpp"
#include "runtime/runtime.hpp"
#include "services/data_home.hpp"
#include "whatsapp/plugin.hpp"
#include "whatsapp/settings.hpp"
#include "whatsapp/window.hpp"

namespace zefo::app {

namespace {

// The notification service is reached with blocking D-Bus calls: they run on
// the blocking pool, so the page's calls never hold up the event loop.
rt::Task<void> show_notification_task(std::string title, std::string body) {
    auto show = [title = std::move(title), body = std::move(body)] { return desktop::show_notification(title, body); };
    (void)co_await rt::run_blocking(std::move(show));
}

}  // namespace

whatsapp::SharedContext product_whatsapp_context() {
    auto ctx = std::make_shared<whatsapp::WhatsappContext>();
    ctx->web_url = std::string(config::build::whatsapp_web_url);
    ctx->data_home = [] { return services::data_home(); };
    ctx->notify = [](const std::string& title, const std::string& body) -> desktop::Result<void> {
        rt::spawn(show_notification_task(title, body));
        return {};
    };
    ctx->open_with_default_handler = [](const std::string& target) { return desktop::open_with_default_handler(target); };
    return ctx;
}

void add_whatsapp_commands(CommandTable& table, whatsapp::SharedContext ctx) {
    table.add_sync("whatsapp_open", [ctx](const desktop::AppHandle& app, const desktop::Invoke&) -> Answer {
        auto shown = whatsapp::show_whatsapp_window(app, ctx);
        if (!shown) return desktop::Error{shown.error()};
        return nlohmann::json(nullptr);
    });
    table.add_sync("whatsapp_alerts", [ctx](const desktop::AppHandle&, const desktop::Invoke& call) -> Answer {
        auto enabled = desktop::Args(call).optional_bool("enabled");
        if (!enabled) return desktop::Error{enabled.error()};
        auto alerts = whatsapp::set_whatsapp_alerts(ctx->data_home(), *enabled);
        if (!alerts) return desktop::Error{alerts.error()};
        return nlohmann::json(*alerts);
    });
}

void add_whatsapp(SubsystemSteps& steps, whatsapp::SharedContext ctx) {
    steps.whatsapp.reopen_window = [ctx](const desktop::AppHandle& app) { whatsapp::reopen_whatsapp_window(app, ctx); };
    steps.whatsapp.show_window = [ctx](const desktop::AppHandle& app) { return whatsapp::show_whatsapp_window(app, ctx); };
    steps.whatsapp.plugin_handler = [ctx](const desktop::Invoke& call) {
        return whatsapp::whatsapp_plugin_handler(ctx, call);
    };
    steps.add_commands.push_back([ctx](CommandTable& table) { add_whatsapp_commands(table, ctx); });
}

}  // namespace zefo::app
