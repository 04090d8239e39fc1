// Wiring of the WhatsApp window into the shell: its context (the WhatsApp
// Web address of the build, the data home, the notification and shell-open
// facilities), the steps the setup hook and the tray call, the plugin
// "whatsapp" and the commands `whatsapp_open` and `whatsapp_alerts`.
#pragma once

#include "app/commands.hpp"
#include "app/subsystem_steps.hpp"
#include "whatsapp/context.hpp"

namespace zefo::app {

// The context of the product: the build's WhatsApp Web address.
whatsapp::SharedContext product_whatsapp_context();

// Fills the WhatsApp steps and adds its commands to the table.
void add_whatsapp(SubsystemSteps& steps, whatsapp::SharedContext ctx);

}  // namespace zefo::app
