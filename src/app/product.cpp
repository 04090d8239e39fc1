/*
 * Assembles the product's RunOptions: the widget steps, the stored cloud keys, and two callbacks
 * appended to add_commands that register the widget and the bridge commands into a CommandTable;
 * add_whatsapp then adds the WhatsApp steps.
 */
#include "app/product.hpp"

#include <utility>

#include "app/commands.hpp"
#include "app/whatsapp_steps.hpp"
#include "app/widget_wiring.hpp"
#include "bridge/cloud_key_store.hpp"
#include "bridge/commands.hpp"
#include "widget/commands.hpp"

namespace zefo::app {

RunOptions product_run_options() {
    RunOptions options;
    options.steps.widget = widget_steps();
    options.cloud_keys = bridge::stored_cloud_keys;
    // The callbacks only hold the wiring; the commands enter the table when a callback is later
    // called with it.
    options.steps.add_commands.push_back(
        [](CommandTable& table) { widget::add_widget_commands(table, widget_message_steps(bridge::widget_support_reporter())); });
    options.steps.add_commands.push_back(
        [](CommandTable& table) { bridge::add_bridge_commands(table, bridge::product_support_settings()); });
    add_whatsapp(options.steps, product_whatsapp_context());
    return options;
}

}  // namespace zefo::app
