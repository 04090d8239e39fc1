#include "whatsapp/commands.hpp"

#include "whatsapp/settings.hpp"
#include "whatsapp/window.hpp"

namespace zefo::whatsapp {

void add_whatsapp_commands(commands::CommandTable& table, SharedContext ctx) {
    table.add_sync("whatsapp_open", [ctx](const desktop::AppHandle& app, const desktop::Invoke&) -> commands::Answer {
        auto shown = show_whatsapp_window(app, ctx);
        if (!shown) return fail(std::move(shown).error());
        return nlohmann::json(nullptr);
    });
    table.add_sync("whatsapp_alerts", [ctx](const desktop::AppHandle&, const desktop::Invoke& call) -> commands::Answer {
        auto enabled = desktop::Args(call).optional_bool("enabled");
        if (!enabled) return fail(std::move(enabled).error());
        auto alerts = set_whatsapp_alerts(ctx->data_home(), *enabled);
        if (!alerts) return fail(std::move(alerts).error());
        return nlohmann::json(*alerts);
    });
}

}  // namespace zefo::whatsapp
