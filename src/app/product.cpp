#include "app/product.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/whatsapp_steps.hpp"
#include "app/widget_wiring.hpp"
#include "bridge/cloud_key_store.hpp"
#include "bridge/commands.hpp"

namespace zefo::app {

namespace {

// The bridge's commands in the table; a rejection keeps its structured value
// (the support transport's error), which the page receives as JSON.
void add_bridge_commands(CommandTable& table) {
    for (auto& command : bridge::bridge_commands(bridge::product_support_settings())) {
        table.add_async(command.name, [body = std::move(command.body)](desktop::AppHandle app,
                                                                      desktop::Invoke call) -> rt::Task<Answer> {
            auto bridge_call = bridge::bridge_call(app, call);
            bridge::CommandAnswer answer = co_await body(std::move(bridge_call));
            Answer out = nlohmann::json(nullptr);
            if (answer) out = nlohmann::json(std::move(*answer));
            else out = fail(std::move(answer).error());
            co_return out;
        });
    }
}

}  // namespace

RunOptions product_run_options() {
    RunOptions options;
    options.steps.widget = widget_steps();
    options.cloud_keys = bridge::stored_cloud_keys;
    options.steps.add_commands.push_back(
        [](CommandTable& table) { add_widget_commands(table, bridge::widget_support_reporter()); });
    options.steps.add_commands.push_back(add_bridge_commands);
    add_whatsapp(options.steps, product_whatsapp_context());
    return options;
}

}  // namespace zefo::app
