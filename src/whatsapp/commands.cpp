/*
 * Registers the WhatsApp window's two synchronous commands in a command table, forwarding them to
 * the window and settings code.
 */
#include "whatsapp/commands.hpp"

#include "whatsapp/settings.hpp"
#include "whatsapp/window.hpp"

namespace zefo::whatsapp {

// Both handlers capture ctx by value, so each keeps the shared context alive for as long as the
// table holds them.
void add_whatsapp_commands(commands::CommandTable& table, SharedContext ctx) {
    table.add_sync("whatsapp_open", [ctx](const desktop::AppHandle& app, const desktop::Invoke&) -> commands::Answer {
        ZEFO_TRY(show_whatsapp_window(app, ctx));
        return nlohmann::json(nullptr);
    });
    table.add_sync("whatsapp_alerts", [ctx](const desktop::AppHandle&, const desktop::Invoke& call) -> commands::Answer {
        ZEFO_TRY(const auto enabled, desktop::Args(call).optional_bool("enabled"));
        ZEFO_TRY(const auto alerts, set_whatsapp_alerts(ctx->data_home(), enabled));
        return nlohmann::json(alerts);
    });
}

}  // namespace zefo::whatsapp
