#pragma once
// `WHATSAPP_BRIDGE_SCRIPT`: the script the window "whatsapp" runs in the
// top frame before the page's own scripts. On the WhatsApp Web host (and
// nowhere else) it replaces the page's notification interfaces
// (`Notification`, `permissions.query` for notifications,
// `ServiceWorkerRegistration.prototype.showNotification`), `window.open` and
// new-tab link clicks, and passes what the shell must do to the plugin
// commands "plugin:whatsapp|notify" {title, body} and
// "plugin:whatsapp|open_link" {url} through the framework's page-side
// `window.__ZEFO__.invoke`. blob: and data: documents become downloads named
// "Documento do WhatsApp" with an extension from their type.

#include <string>
#include <string_view>

namespace zefo::whatsapp {

// The script for the WhatsApp Web host `host` (compared with
// `location.hostname`).
std::string whatsapp_bridge_script(std::string_view host);

}  // namespace zefo::whatsapp
